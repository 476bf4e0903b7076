# Sourced by scripts/package.sh and scripts/check-package.sh: Authenticode signatures of
# tagmend.exe and the Windows Installer package with osslsigncode, from settings that the
# release gives and the repository never holds:
#   TAGMEND_SIGN_PKCS12          a PKCS#12 file with the code-signing certificate, its chain
#                                and its key
#   TAGMEND_SIGN_PASSWORD_FILE   a file holding that file's password alone
#   TAGMEND_SIGN_TIMESTAMP_URL   an RFC 3161 timestamp server (optional): the signature then
#                                stays valid after the certificate expires
#
# signing_configured: whether the release gives a certificate.
# sign_file IN OUT [OSSLSIGNCODE_ARGUMENT...]: OUT is IN signed with SHA-256 and the description
# "tagmend", timestamped by the server when one is given, else carrying the signing time
# SOURCE_DATE_EPOCH (so that the same inputs sign to the same bytes); any further arguments
# go to osslsigncode as they are.
signing_configured() { [ -n "${TAGMEND_SIGN_PKCS12:-}" ]; }

sign_file() {
  local in=$1 out=$2
  shift 2
  local args=(sign -pkcs12 "$TAGMEND_SIGN_PKCS12" -h sha256 -n tagmend)
  [ -n "${TAGMEND_SIGN_PASSWORD_FILE:-}" ] && args+=(-readpass "$TAGMEND_SIGN_PASSWORD_FILE")
  if [ -n "${TAGMEND_SIGN_TIMESTAMP_URL:-}" ]; then
    args+=(-ts "$TAGMEND_SIGN_TIMESTAMP_URL")
  else
    args+=(-time "${SOURCE_DATE_EPOCH:-$(date +%s)}")
  fi
  rm -f "$out"
  osslsigncode "${args[@]}" "$@" -in "$in" -out "$out" >/dev/null
}
