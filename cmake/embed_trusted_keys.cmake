# Writes the C++ source that holds the trusted publisher keys a JNI library is built with.
#
#   cmake -DKEYS="<key>|<key>..." -DOUT=<file.cc> -P embed_trusted_keys.cmake
#
# Each key is the path of a PEM "PUBLIC KEY" file or 64 hexadecimal digits of a raw Ed25519 key.
# The texts are embedded as they are and parsed by the library (jni/trusted_keys.cc); anything
# that is neither form stops the build here rather than producing a library that refuses every
# update.
string(REPLACE "|" ";" keys "${KEYS}")
set(entries "")
foreach(key IN LISTS keys)
  if(key STREQUAL "")
    continue()
  endif()
  if(key MATCHES "^[0-9A-Fa-f]+$")
    string(LENGTH "${key}" digits)
    if(NOT digits EQUAL 64)
      message(FATAL_ERROR "trusted key ${key}: a raw Ed25519 key is 64 hexadecimal digits")
    endif()
    set(text "${key}")
  elseif(EXISTS "${key}")
    file(READ "${key}" text)
    if(NOT text MATCHES "-----BEGIN PUBLIC KEY-----")
      message(FATAL_ERROR "trusted key ${key}: not a PEM PUBLIC KEY file")
    endif()
  else()
    message(FATAL_ERROR "trusted key ${key}: no such file, and not 64 hexadecimal digits")
  endif()
  string(APPEND entries "      R\"amscan_key(${text})amscan_key\",\n")
endforeach()

if(entries STREQUAL "")
  set(body "  return {};\n")
else()
  set(body "  static constexpr std::string_view kKeys[] = {\n${entries}  };\n  return kKeys;\n")
endif()
set(source "// Written by cmake/embed_trusted_keys.cmake at build time.
#include \"jni/trusted_keys.h\"

namespace kiln {

std::span<const std::string_view> builtInTrustedKeyTexts() {
${body}}

}  // namespace kiln
")
# Rewritten only when it changes, so an unchanged key set rebuilds nothing.
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL source)
  file(WRITE "${OUT}" "${source}")
endif()
