#!/usr/bin/env bash
# Makes the development certificates of the reference server and the app's catalogue for it.
#
#   scripts/make-dev-certs.sh [--port N] [OUTDIR]      (OUTDIR defaults to server/certs)
#
# Writes into OUTDIR, keeping every key and certificate that is already there:
#   ca.pem, ca.key           a development CA (ECDSA P-256, 5 years)
#   server.pem, server.key   the server's certificate (ECDSA P-256, 1 year, localhost and
#                            127.0.0.1), signed by the CA; re-issued from the same key when it
#                            has less than a day left
#   client.crt, client.key   the relay's client certificate (ECDSA P-256, key in PKCS #8 PEM)
#   servers.dev.yaml         the server catalogue for a development build: this server first
#                            (default) with its pins, then a Tor entry without pins; it is
#                            derived from server.pem and the port, and rewritten when either
#                            changes
# The port is --port, else $VELTO_PORT, else 8443. Keys are written with mode 0600.
set -euo pipefail

port=${VELTO_PORT:-8443}
outdir=
while (($#)); do
  case $1 in
    --port) port=${2:?--port needs a value}; shift 2 ;;
    --port=*) port=${1#--port=}; shift ;;
    -h | --help) sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "make-dev-certs: unknown option $1" >&2; exit 2 ;;
    *) outdir=$1; shift ;;
  esac
done
[[ $port =~ ^[0-9]+$ ]] && ((port > 0 && port < 65536)) || {
  echo "make-dev-certs: bad port: $port" >&2
  exit 2
}
outdir=${outdir:-"$(cd "$(dirname "$0")/.." && pwd)/certs"}
mkdir -p "$outdir"
cd "$outdir"
umask 077

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

new_key() { # a P-256 key in PKCS #8 PEM
  openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.tmp"
  chmod 600 "$1.tmp"
  mv "$1.tmp" "$1"
}

issue() { # issue NAME KEY DAYS SUBJECT EXTENSIONS: a certificate signed by the CA
  local name=$1 key=$2 days=$3 subject=$4 extensions=$5
  openssl req -new -key "$key" -subj "$subject" -out "$tmp/$name.csr"
  printf '%s\n' "$extensions" >"$tmp/$name.ext"
  openssl x509 -req -in "$tmp/$name.csr" -CA ca.pem -CAkey ca.key -set_serial "0x$(openssl rand -hex 16)" \
    -days "$days" -sha256 -extfile "$tmp/$name.ext" -out "$tmp/$name.pem" 2>/dev/null
  chmod 644 "$tmp/$name.pem"
  mv "$tmp/$name.pem" "$name"
  echo "made $outdir/$name"
}

if [[ ! -f ca.key ]]; then
  new_key ca.key
  rm -f ca.pem
fi
if [[ ! -f ca.pem ]]; then
  openssl req -new -x509 -key ca.key -sha256 -days 1825 -subj "/O=velto development/CN=velto development CA" \
    -addext "basicConstraints=critical,CA:TRUE,pathlen:0" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out ca.pem.tmp
  chmod 644 ca.pem.tmp
  mv ca.pem.tmp ca.pem
  rm -f server.pem client.crt
  echo "made $outdir/ca.pem"
fi

[[ -f server.key ]] || { new_key server.key; rm -f server.pem; }
if [[ ! -f server.pem ]] || ! openssl x509 -in server.pem -noout -checkend 86400 >/dev/null; then
  issue server.pem server.key 365 "/O=velto development/CN=localhost" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=serverAuth
subjectAltName=DNS:localhost,IP:127.0.0.1
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid"
fi

[[ -f client.key ]] || { new_key client.key; rm -f client.crt; }
if [[ ! -f client.crt ]] || ! openssl x509 -in client.crt -noout -checkend 86400 >/dev/null; then
  issue client.crt client.key 365 "/O=velto development/CN=velto relay" "basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature
extendedKeyUsage=clientAuth
subjectKeyIdentifier=hash
authorityKeyIdentifier=keyid"
fi

# The pins: SHA-256 of the leaf certificate's DER, and of its SubjectPublicKeyInfo DER.
fingerprint=$(openssl x509 -in server.pem -outform DER | openssl dgst -sha256 -r | cut -d' ' -f1)
public_key=$(openssl x509 -in server.pem -noout -pubkey | openssl pkey -pubin -outform DER |
  openssl dgst -sha256 -r | cut -d' ' -f1)
# An onion-style address (56 base32 characters) derived from the CA, so that it stays put.
onion=$(openssl dgst -sha512 -binary ca.pem | base32 -w0 | tr 'A-Z' 'a-z' | cut -c1-56)

cat >"$tmp/servers.dev.yaml" <<YAML
# Development server catalogue, made by server/scripts/make-dev-certs.sh from server.pem.
servers:
  - host: https://localhost:$port
    alias: Local reference server
    tor: false
    default: true
    server_name: localhost
    fingerprint: $fingerprint
    public_key: $public_key
  - host: http://$onion.onion
    alias: Local reference server over TOR
    tor: true
    default: false
    server_name: ""
    fingerprint: ""
    public_key: ""
YAML
if ! cmp -s "$tmp/servers.dev.yaml" servers.dev.yaml; then
  chmod 644 "$tmp/servers.dev.yaml"
  mv "$tmp/servers.dev.yaml" servers.dev.yaml
  echo "made $outdir/servers.dev.yaml"
fi
