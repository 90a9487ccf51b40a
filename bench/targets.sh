# The servers the benchmarks compare, for tests/net/netns_harness.sh; sourced
# by bench/http_close_bench.sh and bench/e2e_bench.sh.
#   dmsd      ours ($DMSD, with $DATA_DIR)
#   minidlna  Debian's minidlnad
#   gerbera   Debian's gerbera
#   sendfile  bench/sendfile_server ($SENDFILE_SERVER), the plain file server
# Each publishes $BENCH_MEDIA when it is set (an empty folder of the run
# otherwise). All state and configuration go into the harness's private
# folder, so every run starts from nothing.

# The port and path of each server's description.
target_port() {
    case $1 in dmsd) echo 2869 ;; minidlna) echo 8200 ;; gerbera) echo 49152 ;; sendfile) echo 8080 ;; esac
}
target_path() {
    case $1 in dmsd) echo /dms.xml ;; minidlna) echo /rootDesc.xml ;; gerbera) echo /description.xml ;; sendfile) echo / ;; esac
}
# Quoted for the harness: expanded inside the server namespace, where
# HARNESS_TMP, SERVER_IF and SERVER_ADDR are known.
target_cmd() {
    case $1 in
        dmsd) echo '"$DMSD" --state-dir "$HARNESS_TMP/state" --data-dir "$DATA_DIR" "${BENCH_MEDIA:-$HARNESS_TMP}"' ;;
        minidlna)
            echo 'sh -c '\''m="$HARNESS_TMP/minidlna"; mkdir -p "$m/media" "$m/db" "$m/log";
printf "port=8200\nmedia_dir=%s\ndb_dir=%s\nlog_dir=%s\nnetwork_interface=%s\ninotify=no\nfriendly_name=bench\nlog_level=general,artwork,database,inotify,scanner,metadata,http,ssdp,tivo=warn\n" "${BENCH_MEDIA:-$m/media}" "$m/db" "$m/log" "$SERVER_IF" >"$m/minidlna.conf";
exec /usr/sbin/minidlnad -S -f "$m/minidlna.conf" -P "$m/minidlna.pid"'\''' ;;
        gerbera)
            echo 'sh -c '\''g="$HARNESS_TMP/gerbera"; mkdir -p "$g";
# Its UPnP stack fails to bind while the fresh link-local address is still
# being checked for duplicates; the scan time counts from its start.
sleep 2; cat /proc/uptime >"$HARNESS_TMP/exec.uptime"; exec /usr/bin/gerbera --home "$g" --cfgdir config --ip "$SERVER_ADDR" --port 49152 ${BENCH_MEDIA:+--add "$BENCH_MEDIA"}'\''' ;;
        sendfile) echo '"$SENDFILE_SERVER" "$SERVER_ADDR" 8080 "${BENCH_MEDIA:-$HARNESS_TMP}"' ;;
    esac
}
