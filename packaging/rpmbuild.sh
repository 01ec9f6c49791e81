#!/usr/bin/env bash
# Builds the RPM of a source archive with rpmbuild -tb, into TOPDIR (empty
# or left out: rpmbuild's own, ~/rpmbuild), for this machine or, cross-built, for the RPM architecture ARCH (aarch64),
# with the cross tools of Debian's g++-ARCH-linux-gnu. Debian's rpmbuild is
# made whole here, not the RPM recipe: it knows none of the packages dpkg
# installed, so build dependencies are not checked (--nodeps); and its
# brp-compress, which needs bash, is run by bash, so that the manual page
# is compressed as on Fedora and openSUSE. Its brp-strip finds what to
# strip with file, and without it strips nothing and still succeeds: so
# this refuses to build without file.
# usage: rpmbuild.sh ARCHIVE [TOPDIR [ARCH]]
set -euo pipefail
command -v file >/dev/null || {
    echo "$0: rpmbuild strips the program only with file, which is not installed (apt-get install file)" >&2
    exit 1
}
archive=$1 topdir=${2:-} arch=${3:-}
options=()
[ -z "$topdir" ] || options=(--define "_topdir $(realpath -m "$topdir")")
if [ -n "$arch" ]; then
    tools=$arch-linux-gnu
    options+=(--target "$arch" --define "__cc $tools-gcc" --define "__cxx $tools-g++"
        --define "__strip $tools-strip" --define "__objdump $tools-objdump")
fi
exec rpmbuild -tb --nodeps --define "__brp_compress bash %{_rpmconfigdir}/brp-compress %{?_prefix}" \
    "${options[@]}" "$archive"
