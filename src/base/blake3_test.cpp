// The blake3 target is compiled from the upstream C sources; check it against the reference tool.
#include <blake3.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string Hex(const uint8_t* b, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[b[i] >> 4];
    out += kHex[b[i] & 15];
  }
  return out;
}

std::string Blake3Hex(const std::string& data) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, data.data(), data.size());
  uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&h, out, sizeof out);
  return Hex(out, sizeof out);
}

TEST(Blake3, EmptyInput) {
  EXPECT_EQ(Blake3Hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST(Blake3, AgreesWithB3sum) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vn-blake3-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/data.bin";
  // Several chunks (1 KiB each) so that the tree and SIMD paths are used, not just one block.
  std::string data;
  for (int i = 0; i < 10000; ++i) data += static_cast<char>((i * 31 + i / 7) & 0xFF);
  std::ofstream(file, std::ios::binary) << data;

  std::string out;
  if (FILE* p = ::popen(("b3sum --no-names '" + file + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ASSERT_EQ(::pclose(p), 0) << "b3sum failed (is it installed?)";
  }
  std::filesystem::remove_all(tmpl);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  EXPECT_EQ(Blake3Hex(data), out);
}

}  // namespace
