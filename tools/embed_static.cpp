// Build step: writes the C++ file that holds the front end inside the
// program, each file plain and, where that pays, also compressed with gzip
// and with brotli, so that the server hands every browser the smallest form
// it takes without compressing anything while it runs.
//
//   kovra_embed_static OUT --core PATH... --host PATH...
//
// A PATH that is a file is served under its own name. A folder <name>
// holding parts such as 10-state.js, 20-icons.js is served as one file
// <name>.<ext>, its parts joined by a line break in the order of their
// names, so that each page keeps a source file of its own while the served
// names stay fixed. OUT is rewritten only when its text changes, so an
// unchanged front end compiles nothing again.
#include <brotli/encode.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A compressed form is kept only when it saves at least this share of the
// plain size; below that its Vary and its second validator cost more than
// the few bytes it saves.
constexpr double kWorthKeeping = 0.9;

struct File {
  std::string name;
  std::string plain;
  std::string gzip;    // empty: not worth keeping
  std::string brotli;  // empty: not worth keeping
};

[[noreturn]] void die(const std::string& why) {
  std::cerr << "embed_static: " << why << "\n";
  std::exit(1);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) die("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) die("cannot read " + p.string());
  return s.str();
}

// The served file of one entry of a static folder; nothing for a folder
// without parts.
std::optional<File> load(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return File{path.filename().string(), readFile(path), {}, {}};
  std::vector<fs::path> parts;
  for (const auto& e : fs::directory_iterator(path)) {
    if (!e.is_directory()) parts.push_back(e.path());
  }
  if (parts.empty()) return std::nullopt;
  std::sort(parts.begin(), parts.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().string() < b.filename().string();
  });
  const std::string ext = parts.front().extension().string();
  File f{path.filename().string() + ext, {}, {}, {}};
  for (const auto& part : parts) {
    if (part.extension().string() != ext) {
      die(path.string() + ": parts of one file need one extension (" + part.string() + ")");
    }
    if (&part != &parts.front()) f.plain += '\n';
    f.plain += readFile(part);
  }
  return f;
}

// gzip -9: zlib's best compression with the gzip wrapper; the header holds
// no time or name, so a build is repeatable.
std::string gzip(const std::string& in) {
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) die("deflate failed");
  return out;
}

std::string brotli(const std::string& in, bool text) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    die("brotli failed");
  }
  out.resize(size);
  return out;
}

bool isText(const std::string& name) {
  for (const char* ext : {".js", ".css", ".html", ".svg", ".json", ".txt"}) {
    const std::string e = ext;
    if (name.size() > e.size() && name.compare(name.size() - e.size(), e.size(), e) == 0) return true;
  }
  return false;
}

void compress(File& f) {
  const double limit = static_cast<double>(f.plain.size()) * kWorthKeeping;
  if (std::string g = gzip(f.plain); static_cast<double>(g.size()) <= limit) f.gzip = std::move(g);
  if (std::string b = brotli(f.plain, isText(f.name)); static_cast<double>(b.size()) <= limit) f.brotli = std::move(b);
}

// One array per byte string; the trailing 0 keeps an empty one legal.
void appendArray(std::string& out, const std::string& var, const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  out += "const unsigned char " + var + "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 32 == 0) out += '\n';
    unsigned char c = static_cast<unsigned char>(bytes[i]);
    out += "0x";
    out += hex[c >> 4];
    out += hex[c & 15];
    out += ',';
  }
  out += "0};\n";
}

std::string view(const std::string& var, const std::string& bytes) {
  if (bytes.empty()) return "{}";
  return "{reinterpret_cast<const char*>(" + var + "), " + std::to_string(bytes.size()) + "}";
}

// The C++ string literal of a file name (names are plain ASCII here, but a
// quote or backslash must not end the literal).
std::string cppLiteral(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) die("usage: kovra_embed_static OUT --core PATH... --host PATH...");
  const fs::path out = argv[1];
  std::vector<std::string> core, host;
  std::vector<std::string>* into = nullptr;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--core") {
      into = &core;
    } else if (a == "--host") {
      into = &host;
    } else if (!into) {
      die("a path before --core or --host: " + a);
    } else if (!a.empty()) {
      into->push_back(a);
    }
  }

  std::string body = "// Generated by tools/embed_static.cpp; do not edit.\n#include \"web/embedded.h\"\n\nnamespace web {\nnamespace {\n";
  // Brotli's best setting takes most of the step's second; the files are
  // compressed side by side.
  std::vector<std::pair<int, File>> files;
  for (int tree = 0; tree < 2; ++tree) {
    for (const auto& path : tree == 0 ? core : host) {
      if (std::optional<File> f = load(path)) files.emplace_back(tree, std::move(*f));
    }
  }
  std::vector<std::future<void>> work;
  for (auto& tf : files) work.push_back(std::async(std::launch::async, [&f = tf.second] { compress(f); }));
  for (auto& w : work) w.get();

  std::string entries[2];
  int index = 0;
  for (const auto& [tree, f] : files) {
    const std::string var = "file" + std::to_string(index++);
    appendArray(body, var, f.plain);
    if (!f.gzip.empty()) appendArray(body, var + "_gz", f.gzip);
    if (!f.brotli.empty()) appendArray(body, var + "_br", f.brotli);
    entries[tree] += "    {" + cppLiteral(f.name) + ", " + view(var, f.plain) + ", " + view(var + "_gz", f.gzip) + ", " +
                     view(var + "_br", f.brotli) + "},\n";
  }
  body += "}  // namespace\n\n";
  body += "const std::vector<EmbeddedFile>& CoreStaticFiles() {\n  static const std::vector<EmbeddedFile> files = {\n" + entries[0] +
          "  };\n  return files;\n}\n\n";
  body += "const std::vector<EmbeddedFile>& HostingStaticFiles() {\n  static const std::vector<EmbeddedFile> files = {\n" +
          entries[1] + "  };\n  return files;\n}\n\n}  // namespace web\n";

  std::error_code ec;
  if (fs::exists(out, ec) && readFile(out) == body) return 0;
  const fs::path tmp = out.string() + ".new";
  {
    std::ofstream o(tmp, std::ios::binary | std::ios::trunc);
    o << body;
    o.close();
    if (!o) die("cannot write " + tmp.string());
  }
  fs::rename(tmp, out, ec);
  if (ec) die("cannot rename " + tmp.string() + ": " + ec.message());
  return 0;
}
