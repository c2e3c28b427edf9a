# Writes the bundled dataset as a C++ string constant (cmake -DINPUT=... -DOUTPUT=... -P).
file(READ ${INPUT} content)
file(WRITE ${OUTPUT} "// Generated from data/periodontal.csv; do not edit.\n"
  "namespace kavrel_fit { extern const char* const kBundledDataset; }\n"
  "const char* const kavrel_fit::kBundledDataset = R\"kavrel_csv(${content})kavrel_csv\";\n")
