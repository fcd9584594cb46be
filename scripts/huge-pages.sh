# Sourced by the clang builds' scripts: glibc's malloc asks the kernel for
# transparent huge pages. It changes no output, only the page faults a
# compiler or linker takes (docs/BUILD.md); a kernel that gives none on
# request ignores it. Added once, to what the caller set.
case ":${GLIBC_TUNABLES:-}:" in
  *:glibc.malloc.hugetlb=*) ;;
  *) export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1 ;;
esac
