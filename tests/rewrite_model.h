// What the rewrite of a definition file must write, worked out one character
// at a time on strings, away from the text-file layer: the oracle that the
// rewrite's block copy is compared with.
#pragma once

#include <string>

// The bytes of the copy that the rewrite makes of `source` (the bytes on
// disk) with the design directory `disk` + `path` and the design file name
// `name` (each taken up to its first zero byte, as the globals hold them).
// `*added`, when given, says whether an entry missing from the source was
// added at its end.
std::string model_rewrite(const std::string& source, const std::string& disk,
                          const std::string& path, const std::string& name,
                          bool* added = nullptr);
