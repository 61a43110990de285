# Writes the file IN as a C++ string constant flashimg::kDefaultDeviceCfg to OUT.
file(READ ${IN} _text HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_text}")
file(WRITE ${OUT}
  "// Generated from tools/defaults/device.cfg.\n"
  "namespace flashimg {\n"
  "namespace { const unsigned char kText[] = {${_bytes} 0}; }\n"
  "extern const char *const kDefaultDeviceCfg;\n"
  "const char *const kDefaultDeviceCfg = reinterpret_cast<const char *>(kText);\n"
  "}\n")
