// Writes the jobs that picture_program_bench.py sends to the real program, into the folder
// given: the pictures are made with zint, as the tests' are.
//
//   batch_logo.zpl      1,000 labels, each with command barcodes and the same 96 x 48 logo
//   batch_plain.zpl     the same 1,000 labels without the logo
//   batch_distinct.zpl  the same 1,000 labels, each with a logo of its own
//   code128_<n>.zpl     a 4 x 6 in label whose one barcode is a ^GFA Code 128 (n = 0..49)
//   text_<n>.zpl        the same label without the graphic, its value as text
//   command_<n>.zpl     the same label with its value as a ^BC command barcode: like the
//                       picture label it saves one scan, so the two differ by reading alone
#include <zint.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>

#include "picture_corpus.h"

namespace {

namespace corpus = brimtrace::corpus;

std::string logo(unsigned seed) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::mt19937 rng(seed);
  std::string hex;
  for (int i = 0; i < 2 * 12 * 48; ++i) hex += kHex[rng() % 16];
  return "^FO40,40^GFA,576,576,12," + hex + "^FS\n";
}

std::string batch_label(int i, const std::string& picture) {
  const std::string n = std::to_string(100000000 + i);
  return "^XA^PW812^LL1218\n" + picture +
         "^FO40,200^A0N,40,40^FDShip to: Ada Lovelace^FS\n"
         "^BY3^FO60,380^BCN,120,Y,N,N^FD>;" +
         n + "^FS\n^FO60,560^BQN,2,6^FDQA,https://track.example.test/p/" + n + "^FS\n^XZ\n";
}

bool write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: picture_program_jobs FOLDER\n");
    return 2;
  }
  const std::string folder = argv[1];
  std::string same, plain, distinct;
  for (int i = 0; i < 1000; ++i) {
    same += batch_label(i, logo(20261214));
    plain += batch_label(i, "");
    distinct += batch_label(i, logo(static_cast<unsigned>(i)));
  }
  bool ok = write(folder + "/batch_logo.zpl", same) && write(folder + "/batch_plain.zpl", plain) &&
            write(folder + "/batch_distinct.zpl", distinct);
  for (int n = 0; n < 50; ++n) {
    const std::string value = "1Z680RA4DL0872" + std::to_string(1000 + n);
    const std::string head = "^XA^PW812^LL1218\n^FO40,60^A0N,40,40^FDShip to: Grace Hopper^FS\n";
    const std::string graphic =
        "^FO60,300" +
        corpus::graphic_compressed_hex(corpus::barcode(BARCODE_CODE128, value, 3, 40)) + "^FS\n";
    ok = ok && write(folder + "/code128_" + std::to_string(n) + ".zpl", head + graphic + "^XZ\n") &&
         write(folder + "/text_" + std::to_string(n) + ".zpl",
               head + "^FO60,300^A0N,30,30^FD" + value + "^FS\n^XZ\n") &&
         write(folder + "/command_" + std::to_string(n) + ".zpl",
               head + "^BY3^FO60,300^BCN,40,N,N,N^FD" + value + "^FS\n^XZ\n");
  }
  return ok ? 0 : 1;
}
