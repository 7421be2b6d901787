#!/usr/bin/env bash
# Throw-away OpenLDAP servers for one test run.
#
#   slapd_fixture.sh start <dir>   make the CA, the configurations and the data,
#                                  start both servers, write <dir>/params
#   slapd_fixture.sh single <dir> <ldif>
#                                  start one plain server with the suffix, the
#                                  folders, the service account and the
#                                  entries of <ldif>, write <dir>/params
#   slapd_fixture.sh stop <dir>    stop the servers and remove their files
#
# "plain" listens on ldap://127.0.0.1:<port> with the stock schemas (core,
# cosine, inetorgperson, nis, misc for nisMailAlias), the
# memberof overlay, unauthenticated binds allowed (bind_anon_dn), a size limit
# of 100 below the 450 bulk entries, and its stats log in <dir>/plain/slapd.log.
# "tls" listens on ldaps://127.0.0.1:<port> and ldaps://127.0.0.2:<port> with a
# certificate of a test CA made here (names: localhost, 127.0.0.1 only) and
# offers TLS 1.2 at most (Debian builds slapd with GnuTLS: the cipher suite
# is a GnuTLS priority string). <dir>/params holds key=value lines: base, svc_dn,
# svc_password, plain_port, tls_port, ca_file, plain_log, plain_pid,
# spare_port, spare_pid. "spare" is a copy of "plain" for the one test that
# stops and continues its server (SIGSTOP), so that no other test waits on it.
set -euo pipefail

cmd=${1:?usage: slapd_fixture.sh start|single|stop <dir>}
dir=${2:?usage: slapd_fixture.sh start|single|stop <dir>}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

slapd=/usr/sbin/slapd
slapadd=/usr/sbin/slapadd
[ -x "$slapd" ] || { echo "slapd_fixture: slapd is not installed (package slapd)" >&2; exit 1; }
command -v ldapadd >/dev/null || { echo "slapd_fixture: ldapadd is missing (package ldap-utils)" >&2; exit 1; }

base="dc=example,dc=org"
rootpw="root-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')"
svcpw="svc (s3cret) *\\ $(head -c 4 /dev/urandom | od -An -tx1 | tr -d ' \n')"

stop_one() {
  local d=$1
  if [ -f "$d/slapd.pid" ]; then
    local pid
    pid=$(cat "$d/slapd.pid")
    # A server stopped with SIGSTOP by a test must be woken to end.
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}

stop_all() {
  stop_one "$dir/plain"
  stop_one "$dir/tls"
  stop_one "$dir/spare"
  rm -rf "$dir/plain" "$dir/tls" "$dir/spare" "$dir/ca" "$dir/params"
}

# A free port from below the kernel's range, where no other test's held
# port or outgoing connection can take it before the server binds it.
free_port() {
  PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../testsupport" \
    python3 -c 'from ports import free_port; print(free_port())'
}

# slapd.conf of one server: $1 folder, $2 extra global lines.
write_conf() {
  local d=$1 extra=$2
  mkdir -p "$d/db"
  cat >"$d/slapd.conf" <<EOF
include /etc/ldap/schema/core.schema
include /etc/ldap/schema/cosine.schema
include /etc/ldap/schema/inetorgperson.schema
include /etc/ldap/schema/nis.schema
include /etc/ldap/schema/misc.schema
modulepath /usr/lib/ldap
moduleload back_mdb
moduleload memberof
pidfile $d/slapd.pid
argsfile $d/slapd.args
loglevel stats
$extra
sizelimit size.soft=100 size.hard=100 size.pr=unlimited size.prtotal=unlimited

database mdb
maxsize 104857600
suffix "$base"
rootdn "cn=root,$base"
rootpw $rootpw
directory $d/db
access to attrs=userPassword by anonymous auth by self write by * none
access to * by * read
overlay memberof
memberof-group-oc groupOfNames
memberof-member-ad member
memberof-memberof-ad memberOf
memberof-refint TRUE
EOF
}

# Starts slapd on the URLs; stderr (the stats log) goes to <folder>/slapd.log.
# Returns 2 when the port was taken meanwhile, 1 on any other failure.
start_one() {
  local d=$1 urls=$2
  : >"$d/slapd.log"
  # -d keeps the server in the foreground so that its log reaches the file;
  # setsid detaches it from the test run.
  setsid "$slapd" -d stats -f "$d/slapd.conf" -h "$urls" \
    </dev/null >>"$d/slapd.log" 2>&1 &
  echo $! >"$d/slapd.pid"
  for _ in $(seq 1 100); do
    if grep -q "slapd starting" "$d/slapd.log" 2>/dev/null; then return 0; fi
    kill -0 "$(cat "$d/slapd.pid")" 2>/dev/null || break
    sleep 0.1
  done
  stop_one "$d"
  if grep -q "Address already in use" "$d/slapd.log"; then return 2; fi
  echo "slapd_fixture: slapd in $d did not start" >&2
  cat "$d/slapd.log" >&2
  return 1
}

# Starts slapd of folder $1 on the URLs $2, each with PORT standing for a
# free port, and prints the port. A free port may be taken by another test
# of the run before slapd binds it: the server is then started on another.
start_on_free_port() {
  local d=$1 urls=$2 port rc
  for _ in $(seq 1 20); do
    port=$(free_port)
    rc=0
    start_one "$d" "${urls//PORT/$port}" || rc=$?
    if [ "$rc" -eq 0 ]; then
      echo "$port"
      return 0
    fi
    [ "$rc" -eq 2 ] || return 1
  done
  echo "slapd_fixture: no free port for slapd in $d" >&2
  return 1
}

# The suffix, the folders and the service account.
write_root_ldif() {
  local svchash
  svchash=$(/usr/sbin/slappasswd -s "$svcpw")
  cat <<EOF
dn: $base
objectClass: dcObject
objectClass: organization
o: Example
dc: example

dn: ou=people,$base
objectClass: organizationalUnit
ou: people

dn: ou=bulk,$base
objectClass: organizationalUnit
ou: bulk

dn: ou=groups,$base
objectClass: organizationalUnit
ou: groups

dn: ou=posix,$base
objectClass: organizationalUnit
ou: posix

dn: ou=aliases,$base
objectClass: organizationalUnit
ou: aliases

dn: cn=svc,$base
objectClass: organizationalRole
objectClass: simpleSecurityObject
cn: svc
userPassword: $svchash

EOF
}

# The entries loaded before the server starts (slapadd runs no overlays).
write_base_ldif() {
  write_root_ldif
  user() {  # uid, cn, password, then extra attribute lines
    local uid=$1 cn=$2 pw=$3
    shift 3
    echo "dn: uid=$uid,ou=people,$base"
    echo "objectClass: inetOrgPerson"
    echo "uid: $uid"
    echo "cn: $cn"
    echo "sn: $uid"
    [ -n "$pw" ] && echo "userPassword: $(/usr/sbin/slappasswd -s "$pw")"
    for l in "$@"; do echo "$l"; done
    echo
  }
  user u1 "User One" pw1 "mail: u1@example.org" "mail: u1.second@example.org" \
    "carLicense: one.alt@example.org" "employeeNumber: 500" "telephoneNumber: +1 555 0101" \
    "o: Example Org" "title: Engineer" "postalAddress: 1 Main St" "departmentNumber: 1990-01-02" \
    "description: u1-alt1@example.org;u1-alt2@example.org;" "description: ignored@example.org" \
    "jpegPhoto:: /9j/4AAQSkZJRgABAQ=="
  user u2 "User Two" pw2 "mail: U2@Example.org" "employeeNumber: lots"
  user u3 "User Three" pw3 "mail: u3@example.org"
  user admin1 "Master One" mpw1 "mail: admin1@example.org"
  user admin2 "Master Two" mpw2 "mail: admin2@example.org"
  user nopass "No Password" pwx "mail: nopass@example.org"
  user twin1 "Twin One" tw1 "mail: twin@example.org"
  user twin2 "Twin Two" tw2 "mail: twin@example.org"
  user noname "No Mail" ""
  user weird "Weird" wpw 'mail: we*ird(1)\x@example.org'
  user star "Star" spw 'mail: *@example.org'
  user jorg "Jörg" jpw "mail: jorg@example.org" "cn: Jörg Müller"
  for i in $(seq -w 1 450); do
    echo "dn: uid=bulk$i,ou=bulk,$base"
    echo "objectClass: inetOrgPerson"
    echo "uid: bulk$i"
    echo "cn: Bulk $i"
    echo "sn: bulk$i"
    echo "mail: bulk$i@example.org"
    echo
  done
}

# Groups and aliases, added through the running server so that the memberof
# overlay writes memberOf on their members.
write_groups_ldif() {
  local p="ou=people,$base" g="ou=groups,$base"
  cat <<EOF
dn: cn=al1,ou=aliases,$base
objectClass: nisMailAlias
objectClass: extensibleObject
cn: al1
mail: al1@example.org
rfc822MailMember: Ext1@Remote.org , ext2@remote.org
rfc822MailMember: staff@example.org

dn: cn=al2,ou=aliases,$base
objectClass: nisMailAlias
objectClass: extensibleObject
cn: al2
mail: al2@example.org
rfc822MailMember: staff@example.org, plain@remote.org

dn: cn=loop1,ou=aliases,$base
objectClass: nisMailAlias
objectClass: extensibleObject
cn: loop1
mail: loop1@example.org
rfc822MailMember: loop2@example.org

dn: cn=loop2,ou=aliases,$base
objectClass: nisMailAlias
objectClass: extensibleObject
cn: loop2
mail: loop2@example.org
rfc822MailMember: loop1@example.org, far@remote.org

dn: cn=staff,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: staff
mail: staff@example.org
member: uid=u1,$p
member: uid=u3,$p
member: uid=noname,$p

dn: cn=masters,$g
objectClass: groupOfNames
cn: masters
member: uid=admin1,$p

dn: cn=ga,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: ga
mail: ga@example.org
member: uid=u1,$p

dn: cn=gb,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: gb
mail: gb@example.org
member: cn=ga,$g
member: uid=u2,$p

dn: cn=ga,$g
changetype: modify
add: member
member: cn=gb,$g

dn: cn=gself,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: gself
mail: gself@example.org
member: cn=gself,$g
member: uid=u3,$p

dn: cn=mixed,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: mixed
mail: mixed@example.org
member: cn=al1,ou=aliases,$base
member: uid=u2,$p
member: cn=gone,$g

dn: cn=Отдел,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: Отдел
mail: otdel@example.org
member: uid=jorg,$p

dn: cn=Sales,$g
objectClass: groupOfNames
objectClass: extensibleObject
cn: Sales
member: uid=u2,$p

dn: cn=nomail,$g
objectClass: groupOfNames
cn: nomail
member: uid=u3,$p

dn: cn=devs,ou=posix,$base
objectClass: posixGroup
objectClass: extensibleObject
cn: devs
gidNumber: 1001
mail: devs@example.org
memberUid: u1
memberUid: u2
memberUid: ghost

dn: cn=pmasters,ou=posix,$base
objectClass: posixGroup
cn: pmasters
gidNumber: 1002
memberUid: admin2

EOF
}

case "$cmd" in
stop)
  stop_all
  ;;
start)
  stop_all  # servers left over from an interrupted run
  mkdir -p "$dir/plain" "$dir/tls" "$dir/spare" "$dir/ca"

  # Test CA and the TLS server's certificate.
  ca=$dir/ca
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Orvo Test CA" \
    -keyout "$ca/ca.key" -out "$ca/ca.pem" >/dev/null 2>&1
  openssl req -newkey rsa:2048 -nodes -subj "/CN=localhost" \
    -keyout "$ca/server.key" -out "$ca/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >"$ca/ext"
  openssl x509 -req -in "$ca/server.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial \
    -days 2 -extfile "$ca/ext" -out "$ca/server.pem" >/dev/null 2>&1

  write_conf "$dir/plain" "allow bind_anon_dn"
  write_conf "$dir/spare" ""
  write_conf "$dir/tls" "TLSCACertificateFile $ca/ca.pem
TLSCertificateFile $ca/server.pem
TLSCertificateKeyFile $ca/server.key
TLSCipherSuite NORMAL:-VERS-TLS1.3"
  write_base_ldif >"$dir/base.ldif"
  for s in plain tls spare; do
    "$slapadd" -q -f "$dir/$s/slapd.conf" -l "$dir/base.ldif" >"$dir/$s/slapadd.log" 2>&1 ||
      { cat "$dir/$s/slapadd.log" >&2; exit 1; }
  done

  plain_port=$(start_on_free_port "$dir/plain" "ldap://127.0.0.1:PORT/")
  tls_port=$(start_on_free_port "$dir/tls" "ldaps://127.0.0.1:PORT/ ldaps://127.0.0.2:PORT/")
  spare_port=$(start_on_free_port "$dir/spare" "ldap://127.0.0.1:PORT/")
  write_groups_ldif >"$dir/groups.ldif"
  ldapadd -c -x -H "ldap://127.0.0.1:$spare_port" -D "cn=root,$base" -w "$rootpw" \
    -f "$dir/groups.ldif" >"$dir/spare/ldapadd.log" 2>&1 || { cat "$dir/spare/ldapadd.log" >&2; exit 1; }
  ldapadd -c -x -H "ldap://127.0.0.1:$plain_port" -D "cn=root,$base" -w "$rootpw" \
    -f "$dir/groups.ldif" >"$dir/plain/ldapadd.log" 2>&1 || { cat "$dir/plain/ldapadd.log" >&2; exit 1; }
  LDAPTLS_CACERT="$ca/ca.pem" ldapadd -c -x -H "ldaps://127.0.0.1:$tls_port" -D "cn=root,$base" \
    -w "$rootpw" -f "$dir/groups.ldif" >"$dir/tls/ldapadd.log" 2>&1 ||
    { cat "$dir/tls/ldapadd.log" >&2; exit 1; }

  tmp="$dir/params.tmp"
  {
    echo "base=$base"
    echo "svc_dn=cn=svc,$base"
    echo "svc_password=$svcpw"
    echo "plain_port=$plain_port"
    echo "tls_port=$tls_port"
    echo "ca_file=$ca/ca.pem"
    echo "plain_log=$dir/plain/slapd.log"
    echo "plain_pid=$dir/plain/slapd.pid"
    echo "spare_port=$spare_port"
    echo "spare_pid=$dir/spare/slapd.pid"
  } >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$dir/params"
  echo "slapd test servers: ldap://127.0.0.1:$plain_port ldaps://127.0.0.1:$tls_port ($dir)"
  ;;
single)
  # A private server of one test, whose entries no other test sees.
  ldif=${3:?usage: slapd_fixture.sh single <dir> <ldif>}
  stop_all
  mkdir -p "$dir/plain"
  write_conf "$dir/plain" "allow bind_anon_dn"
  { write_root_ldif; cat "$ldif"; } >"$dir/plain/base.ldif"
  "$slapadd" -q -f "$dir/plain/slapd.conf" -l "$dir/plain/base.ldif" >"$dir/plain/slapadd.log" 2>&1 ||
    { cat "$dir/plain/slapadd.log" >&2; exit 1; }
  plain_port=$(start_on_free_port "$dir/plain" "ldap://127.0.0.1:PORT/")
  tmp="$dir/params.tmp"
  {
    echo "base=$base"
    echo "svc_dn=cn=svc,$base"
    echo "svc_password=$svcpw"
    echo "plain_port=$plain_port"
    echo "plain_pid=$dir/plain/slapd.pid"
  } >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$dir/params"
  ;;
*)
  echo "usage: slapd_fixture.sh start|single|stop <dir>" >&2
  exit 2
  ;;
esac
