// Runs curl as a real HTTP client on an argument vector: no shell, so no
// quoting of URLs or headers. Proxies from the environment are ignored and
// every run has a time limit.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace test_support {

struct curl_result {
    int status;       // curl's exit code; -1 when it could not be run
    std::string out;  // what it wrote on stdout
};

// curl -sS --noproxy '*' --max-time 20 followed by args.
inline curl_result run_curl(std::vector<std::string> args) {
    args.insert(args.begin(), {"curl", "-sS", "--noproxy", "*", "--max-time", "20"});
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return {-1, {}};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    pid_t pid = -1;
    int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    curl_result result{-1, {}};
    if (spawned == 0) {
        char buf[4096];
        ssize_t n;
        while ((n = read(out[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
        int wstatus = 0;
        if (waitpid(pid, &wstatus, 0) == pid && WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    }
    close(out[0]);
    return result;
}

}  // namespace test_support
