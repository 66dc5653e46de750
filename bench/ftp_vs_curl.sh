#!/usr/bin/env bash
# Times the release kxdd reading one file from vsftpd over FTP and over
# implicit FTPS (both on 127.0.0.1), side by side, and the curl program
# reading the same URLs, in alternating runs; prints the median wall time of
# each, the FTPS/FTP ratio of each reader (kxdd's goal: <= 1.5) and
# kxdd/curl for each protocol. Every kxdd run must log in once (vsftpd's log).
#
#   bench/ftp_vs_curl.sh [-n RUNS] [--bs SIZE] [--size-mib MIB] [--keep-input]
#
# Needs root (vsftpd changes its user and root directory), vsftpd, curl and
# openssl. The input (/dev/shm/kxdd-bench-in-<MIB>M.bin) is made once and
# reused while it has the right size; it is removed at the end unless
# --keep-input is given.
set -euo pipefail
# shellcheck source=bench/lib.sh
. "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/lib.sh"

runs=7
bs=2M
size_mib=256
keep_input=0
while [ $# -gt 0 ]; do
  case "$1" in
    -n) runs="$2"; shift 2 ;;
    --bs) bs="$2"; shift 2 ;;
    --size-mib) size_mib="$2"; shift 2 ;;
    --keep-input) keep_input=1; shift ;;
    -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "unknown argument: $1" >&2; exit 2 ;;
  esac
done
bench_need_number -n "$runs"
bench_need_number --size-mib "$size_mib"
[ "$(id -u)" -eq 0 ] || { echo "vsftpd needs root" >&2; exit 2; }
vsftpd=$(command -v vsftpd || echo /usr/sbin/vsftpd)
for p in "$vsftpd" curl openssl; do
  command -v "$p" >/dev/null || { echo "$p is missing" >&2; exit 2; }
done

ftp_pids=()
bench_cleanup_hook() {
  local pid
  for pid in "${ftp_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  [ "$keep_input" -eq 1 ] || rm -f "${bench_in:-}"
}
bench_setup
bench_input "$size_mib"

# The served file is a hard link to the input where it can be (same file
# system), else a copy.
root="$bench_tmp/root"
mkdir -p "$root" "$bench_tmp/empty"
chmod 755 "$bench_tmp" "$root"
ln "$bench_in" "$root/in.bin" 2>/dev/null || cp "$bench_in" "$root/in.bin"
chmod 644 "$root/in.bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$bench_tmp/key.pem" \
  -out "$bench_tmp/cert.pem" -days 2 -subj /CN=127.0.0.1 2>/dev/null

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

# start_vsftpd NAME TLS: a standalone vsftpd on a free port, its log in
# $bench_tmp/NAME.log; sets port.
start_vsftpd() {
  local conf="$bench_tmp/$1.conf" i
  port=$(free_port)
  cat >"$conf" <<EOF
listen=YES
listen_address=127.0.0.1
listen_port=$port
listen_ipv6=NO
background=NO
anonymous_enable=YES
no_anon_password=YES
local_enable=NO
write_enable=NO
seccomp_sandbox=NO
ftp_username=ftp
xferlog_enable=YES
anon_root=$root
secure_chroot_dir=$bench_tmp/empty
vsftpd_log_file=$bench_tmp/$1.log
EOF
  if [ "$2" -eq 1 ]; then
    cat >>"$conf" <<EOF
ssl_enable=YES
implicit_ssl=YES
allow_anon_ssl=YES
force_anon_logins_ssl=YES
force_anon_data_ssl=YES
require_ssl_reuse=NO
ssl_ciphers=HIGH
rsa_cert_file=$bench_tmp/cert.pem
rsa_private_key_file=$bench_tmp/key.pem
EOF
  fi
  "$vsftpd" "$conf" >"$bench_tmp/$1.out" 2>&1 &
  ftp_pids+=($!)
  for ((i = 0; i < 100; i++)); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "vsftpd ($1) did not start:" >&2
  cat "$bench_tmp/$1.out" >&2
  exit 1
}
start_vsftpd ftp 0
ftp_url="ftp://127.0.0.1:$port/in.bin"
start_vsftpd ftps 1
ftps_url="ftps://127.0.0.1:$port/in.bin"

# kxdd URL LOG: one read of the file to the null device.
kx_read() { "$bench_kxdd" if="$1" of=/dev/null bs="$bs" 2>"$bench_tmp/kx.log" || { cat "$bench_tmp/kx.log" >&2; return 1; }; }
kx_ftp() { kx_read "$ftp_url"; }
kx_ftps() { kx_read "$ftps_url"; }
curl_ftp() { curl -sS -o /dev/null "$ftp_url"; }
curl_ftps() { curl -sS -k -o /dev/null "$ftps_url"; }

# Untimed: each protocol's copy is the input, made in one login.
logins() { grep -c "OK LOGIN" "$bench_tmp/$1.log" 2>/dev/null || true; }
for proto in ftp ftps; do
  url=$ftp_url
  [ "$proto" = ftp ] || url=$ftps_url
  before=$(logins "$proto")
  "$bench_kxdd" if="$url" of="$bench_tmp/check.bin" bs="$bs" 2>"$bench_tmp/kx.log" || { cat "$bench_tmp/kx.log" >&2; exit 1; }
  cmp -s "$bench_in" "$bench_tmp/check.bin" || { echo "kxdd's $proto copy differs from the file" >&2; exit 1; }
  rm -f "$bench_tmp/check.bin"
  after=$(logins "$proto")
  echo "kxdd over $proto: the copy is the file, $((after - before)) login(s)"
done

bench_alternate "$runs" kx_ftp kx_ftps
kx_ftp_med=$bench_med_a
kx_ftps_med=$bench_med_b
bench_alternate "$runs" curl_ftp curl_ftps
curl_ftp_med=$bench_med_a
curl_ftps_med=$bench_med_b

mib_s() { awk -v s="$1" -v m="$size_mib" 'BEGIN { printf "%.0f", m / s }'; }
printf 'input %d MiB, kxdd bs=%s, %d runs each, load %s\n' "$size_mib" "$bs" "$runs" "$(bench_load)"
printf '| reader | FTP | FTPS | FTPS/FTP | goal |\n|---|---|---|---|---|\n'
printf '| kxdd | %ss (%s MiB/s) | %ss (%s MiB/s) | %s | <= 1.5 |\n' "$kx_ftp_med" "$(mib_s "$kx_ftp_med")" \
  "$kx_ftps_med" "$(mib_s "$kx_ftps_med")" "$(bench_ratio "$kx_ftps_med" "$kx_ftp_med")"
printf '| curl | %ss (%s MiB/s) | %ss (%s MiB/s) | %s | |\n' "$curl_ftp_med" "$(mib_s "$curl_ftp_med")" \
  "$curl_ftps_med" "$(mib_s "$curl_ftps_med")" "$(bench_ratio "$curl_ftps_med" "$curl_ftp_med")"
printf '| kxdd/curl | %s | %s | | |\n' "$(bench_ratio "$kx_ftp_med" "$curl_ftp_med")" \
  "$(bench_ratio "$kx_ftps_med" "$curl_ftps_med")"
