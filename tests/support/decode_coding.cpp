/*
 * Decodes a buffer held in memory, 64 KiB of output at a time, and returns the text only when the
 * decoder reported the end of the stream and no input was left over.
 */
#include "support/decode_coding.h"

#include <brotli/decode.h>
#include <zlib.h>

namespace testenv {

std::optional<std::string> Gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;  // gzip wrapper only
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[65536];
  int rc;
  // Truncated input ends the loop too: with nothing left to read, inflate makes no progress and
  // returns Z_BUF_ERROR.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  const bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole) return std::nullopt;
  return out;
}

std::optional<std::string> Unbrotli(std::string_view bytes) {
  BrotliDecoderState* s = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!s) return std::nullopt;
  size_t availIn = bytes.size();
  const uint8_t* in = reinterpret_cast<const uint8_t*>(bytes.data());
  std::string out;
  uint8_t buf[65536];
  BrotliDecoderResult rc;
  do {
    size_t availOut = sizeof buf;
    uint8_t* next = buf;
    rc = BrotliDecoderDecompressStream(s, &availIn, &in, &availOut, &next, nullptr);
    out.append(reinterpret_cast<const char*>(buf), sizeof buf - availOut);
  } while (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(s);
  // All input was given at once, so a decoder that asks for more has met a truncated stream, which
  // fails here.
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || availIn != 0) return std::nullopt;
  return out;
}

}  // namespace testenv
