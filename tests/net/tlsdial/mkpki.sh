#!/bin/sh
# Builds the test PKI with the openssl CLI into $1: three trust anchors (sys, extra, bake), an
# intermediate under sys, and leaf chains good and bad. Every leaf key is leaf.key.
set -eu
d=$1
mkdir -p "$d"
cd "$d"

ec() { openssl ecparam -name prime256v1 -genkey -noout -out "$1" 2>/dev/null; }

ca() {  # name subject
  ec "$1.key"
  openssl req -x509 -new -key "$1.key" -subj "$2" -days 3650 -out "$1.pem" \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

# A CA database so leaves can carry chosen validity dates.
cat > ca.cnf <<'CNF'
[ca]
default_ca = tca
[tca]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = copy
[anything]
commonName = supplied
organizationName = optional
emailAddress = optional
[leaf]
basicConstraints = CA:FALSE
keyUsage = digitalSignature
extendedKeyUsage = serverAuth
[inter]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
CNF
: > index.txt
echo 1000 > serial

sign() {  # out issuer subject san ext [startdate enddate]
  openssl req -new -key leaf.key -subj "$3" -addext "subjectAltName=$4" -out "$1.csr" 2>/dev/null
  start=${6:-}
  end=${7:-}
  if [ -n "$start" ]; then
    openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$5" \
      -startdate "$start" -enddate "$end" -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
  else
    openssl ca -batch -config ca.cnf -cert "$2.pem" -keyfile "$2.key" -extensions "$5" \
      -days 365 -in "$1.csr" -out "$1.pem" -notext 2>/dev/null
  fi
}

ec leaf.key
ca sys "/O=Test System Roots/CN=Test Sys CA"
ca extra "/O=Test Extra/CN=Test Extra CA"
ca bake "/O=Test Baked/CN=Test Bake CA"
ca forti "/O=Fortinet/CN=FortiGate CA"

# The intermediate gets its own key, reused from a CA-style key.
ec inter.key
openssl req -new -key inter.key -subj "/CN=Test Intermediate" -out inter.csr 2>/dev/null
openssl ca -batch -config ca.cnf -cert sys.pem -keyfile sys.key -extensions inter -days 365 \
  -in inter.csr -out inter.pem -notext 2>/dev/null

sign good inter "/CN=good.test" "DNS:good.test" leaf
cat good.pem inter.pem > good-chain.pem
sign extraleaf extra "/CN=good.test" "DNS:good.test" leaf
sign bakeleaf bake "/CN=good.test" "DNS:good.test" leaf
sign expired sys "/CN=good.test" "DNS:good.test" leaf 20200101000000Z 20210101000000Z
sign future sys "/CN=good.test" "DNS:good.test" leaf 20990101000000Z 20991231000000Z
sign wrongname sys "/CN=other.test" "DNS:other.test" leaf
sign fortileaf forti "/CN=good.test" "DNS:good.test" leaf
sign mailleaf extra "/CN=good.test" "DNS:good.test,email:Support@Fortinet.com" leaf
# Self-signed: subject equals issuer.
openssl req -x509 -new -key leaf.key -subj "/O=Middlebox/CN=good.test" -days 30 \
  -addext subjectAltName=DNS:good.test -out selfsigned.pem 2>/dev/null
# A relay metadata certificate, skipped by hash pinning.
openssl req -x509 -new -key leaf.key -subj "/CN=derpkey0123abcd" -days 30 -out derpkey.pem 2>/dev/null

# The "system" bundle that SSL_CERT_FILE names.
cp sys.pem sysroots.pem
