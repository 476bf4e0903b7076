# Sourced by the scripts that check the Windows program: foreign_dlls EXE prints, one a line,
# the DLLs that EXE imports beyond those every Windows system has. The C++ runtime, libyaml,
# zlib, libjpeg-turbo, qpdf and SQLite are linked in; qpdf's random numbers come from
# advapi32, and Base64 from crypt32.
foreign_dlls() {
  local system=" kernel32.dll msvcrt.dll winhttp.dll bcrypt.dll crypt32.dll shell32.dll ws2_32.dll iphlpapi.dll user32.dll advapi32.dll "
  local dll lower
  for dll in $(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p'); do
    lower=$(echo "$dll" | tr '[:upper:]' '[:lower:]')
    [[ "$system" == *" $lower "* ]] || echo "$dll"
  done
}
