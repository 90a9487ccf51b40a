// Loads the shipped library the way a host does (dlopen, nothing linked in)
// and calls a few of its entry points through dlsym.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Stands in for the library's address record, as nothing of its headers is included; field order
// and sizes must match what dlna_inet_aton writes.
struct inet_addr_abi {
    uint32_t type;
    uint8_t bytes[4];
};

class SharedLibrary : public testing::Test {
protected:
    void SetUp() override {
        // RTLD_NOW resolves function references at load, so an undefined one fails here and not at
        // a later call. RTLD_LOCAL keeps the library's symbols out of global lookup.
        handle_ = dlopen(DLNADMS_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when the handle is null.
        if (handle_) dlclose(handle_);
    }
    template <class F>
    F entry(const char* name) {
        return reinterpret_cast<F>(dlsym(handle_, name));
    }
    void* handle_ = nullptr;
};

}  // namespace

TEST_F(SharedLibrary, EntryPointsResolveAndRun) {
    auto alloc = entry<void* (*)()>("dlnaProgressAllocPeer");
    auto release = entry<void (*)(void*)>("dlnaProgressFreePeer");
    auto aton = entry<int (*)(const char*, inet_addr_abi*)>("dlna_inet_aton");
    // Stops the test before a missing symbol is called through a null pointer.
    ASSERT_TRUE(alloc && release && aton);
    EXPECT_NE(entry<void*>("ssdp_server_max_age_set"), nullptr);
    EXPECT_NE(entry<void*>("dlnaTCPOpenPeer"), nullptr);

    void* loop = alloc();
    ASSERT_NE(loop, nullptr);
    release(loop);
    inet_addr_abi addr{};
    ASSERT_EQ(aton("239.255.255.250", &addr), 1);
    EXPECT_EQ(addr.type, 0u);
    // The bytes are stored in the order written, 239 first.
    EXPECT_EQ(addr.bytes[0], 239);
    EXPECT_EQ(addr.bytes[3], 250);
}

TEST_F(SharedLibrary, TestSeamsAreNotExported) {
    for (const char* name : {"dlna_memory_fail_after", "i4_int_time"})
        EXPECT_EQ(dlsym(handle_, name), nullptr) << name;
}
