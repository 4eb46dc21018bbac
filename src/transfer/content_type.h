#pragma once

#include <string>

namespace velto::transfer {

struct ContentType {
  std::string mimeType;  // "image/png"; "application/octet-stream" when nothing is recognised
  std::string ext;       // ".png"; empty when nothing is recognised
};

// Detects the content type of a file from its first bytes (libmagic), with the usual file
// extension for it. A file that cannot be read, is empty or is not recognised gives
// "application/octet-stream" with an empty extension.
ContentType detectContentType(const std::string& path);

}  // namespace velto::transfer
