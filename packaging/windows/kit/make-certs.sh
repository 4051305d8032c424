#!/usr/bin/env bash
# Writes the kit's test certificates into DIR: ca.pem (the CA the runner
# trusts), and NAME.pem + NAME.key for localhost, otherhost (other.invalid),
# expired, untrusted (signed by a CA nobody trusts) and cnonly (localhost in
# its subject's CN alone, no subjectAltName). The CAs' keys are
# deleted, so the kit cannot sign anything else.
#   make-certs.sh DIR DAYS
set -euo pipefail
dir=$1 days=$2
mkdir -p "$dir"
cd "$dir"
mkdir -p issued
key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }
# Wine's chain engine rejects a valid P-256 signature whose r or s is shorter
# than 32 bytes (about one in 128): such certificates are signed anew, so the
# kit also runs under wine.
full_signature() {  # certificate file
  local at
  at=$(openssl asn1parse -in "$1" | grep "BIT STRING" | tail -n 1 | cut -d: -f1 | tr -d ' ')
  ! openssl asn1parse -in "$1" -strparse "$at" | awk -F: '/INTEGER/ { if (length($NF) != 64) bad = 1 } END { exit !bad }'
}
ca() {  # name, subject
  key "$1"
  until [[ -f $1.pem ]] && full_signature "$1.pem"; do
    openssl req -x509 -new -key "$1.key" -out "$1.pem" -days "$days" -subj "/CN=$2" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
  done
}
leaf() {  # name, dns name, signing CA, then extra "openssl ca" options; no subjectAltName when $no_san is set
  local name=$1 dns=$2 signer=$3
  shift 3
  key "$name"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$dns" 2>/dev/null
  {
    printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n'
    [[ -n ${no_san:-} ]] || printf 'subjectAltName=DNS:%s,IP:127.0.0.1\n' "$dns"
  } >"$name.ext"
  printf '%s\n' "$(openssl rand -hex 8)" >"$signer.serial"
  cat >"$signer.cnf" <<CNF
[ca]
default_ca = signer
[signer]
database = $signer.index
serial = $signer.serial
new_certs_dir = issued
default_md = sha256
policy = any
unique_subject = no
[any]
commonName = supplied
CNF
  until [[ -f $name.pem ]] && full_signature "$name.pem"; do
    : >"$signer.index"
    openssl ca -batch -notext -config "$signer.cnf" -cert "$signer.pem" -keyfile "$signer.key" \
      -in "$name.csr" -out "$name.pem" -extfile "$name.ext" "$@" 2>/dev/null
  done
}
ca ca "Quillmesh Test Kit CA"
ca rogue "Untrusted Test Kit CA"
leaf localhost localhost ca -days "$days"
leaf otherhost other.invalid ca -days "$days"
leaf expired localhost ca -startdate 20200101000000Z -enddate 20200102000000Z
leaf untrusted localhost rogue -days "$days"
no_san=1 leaf cnonly localhost ca -days "$days"
# Only what the servers present and the CA the runner trusts stay.
rm -rf issued
find . -maxdepth 1 -type f ! -name '*.pem' ! -name '*.key' -delete
rm -f ca.key rogue.key rogue.pem
