#pragma once

// Turns the HEIC and HEIF photos a phone sends into a chat into JPEG copies
// that every model accepts, and leaves every other image as it is.
//
// Threads: convertedImagePath decodes a whole picture and blocks for as long
// as that takes; call it off the model loop. Calls may run in parallel.

#include <cstdint>
#include <filesystem>
#include <string>

namespace hx::ImageConversion {

// Pictures above this many pixels are passed on as they are instead of being
// decoded: a peer's file must not make the host hold gigabytes of pixels
// (100 megapixels is about 300 MB of RGB, more than any phone camera takes).
inline constexpr std::uint64_t maximumPixels = 100'000'000;
// JPEG quality of the copies (libjpeg's 0-100 scale).
inline constexpr int jpegQuality = 88;

// For a file whose lower-cased extension is "heic" or "heif": decodes its
// primary picture with the file's rotation and mirroring applied and any alpha
// dropped, writes it as a JPEG to "<source's folder>/<UPPER-CASE UUID>.jpg"
// (atomically replaced into place) and gives the copy's path. Every other
// file, and every failure (not HEIF, undecodable, too large, folder not
// writable, disk full), gives the source's own path. The source is never
// changed and the copy is never removed here.
std::string convertedImagePath(const std::filesystem::path& source);

}  // namespace hx::ImageConversion
