#!/bin/sh
# Makes the throwaway certificates of the update tests in OUT_DIR:
#   authority.pem      the test authority, the only one the test build trusts
#   server.pem/.key    127.0.0.1 and localhost, issued by the test authority
#   wrong-host.pem/.key  another host name, issued by the test authority
#   stranger.pem/.key  127.0.0.1 and localhost, issued by an authority nobody trusts
# Keys live only in the build folder; nothing here is ever committed.
set -eu
out=$1
mkdir -p "$out"
cd "$out"
days=3650

authority() { # name subject
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days "$days" \
        -subj "/CN=$2" -keyout "$1.key" -out "$1.pem" \
        -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}
leaf() { # name issuer subject-alt-names
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=orvanta update test" \
        -keyout "$1.key" -out "$1.csr" 2>/dev/null
    printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$3" > "$1.ext"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days "$days" \
        -extfile "$1.ext" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr" "$1.ext"
}

authority authority "Orvanta update test authority"
authority stranger-authority "Untrusted test authority"
leaf server authority "IP:127.0.0.1,DNS:localhost"
leaf wrong-host authority "DNS:elsewhere.invalid"
leaf stranger stranger-authority "IP:127.0.0.1,DNS:localhost"
rm -f authority.key stranger-authority.key ./*.srl
