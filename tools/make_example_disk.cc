// Writes the example machine's hard disk: a small image whose master boot
// record holds one partition of a type that the product writes (51h), so that
// the utility finds its driver needed.
#include <cstdio>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_example_disk IMAGE\n");
    return 2;
  }
  constexpr size_t kSectors = 4 * 16 * 63;  // 4 cylinders of 16 heads, 63 sectors
  std::vector<unsigned char> image(kSectors * 512, 0);
  unsigned char* entry = &image[0x1BE];
  entry[0] = 0x80;                  // active
  entry[1] = 1, entry[2] = 1;       // start: head 1, sector 1, cylinder 0
  entry[4] = 0x51;                  // partition type
  entry[5] = 15, entry[6] = 63, entry[7] = 3;  // end: head 15, sector 63, cylinder 3
  const unsigned first = 63, count = kSectors - 63;
  std::memcpy(entry + 8, &first, 4);  // little-endian hosts only, as this build is
  std::memcpy(entry + 12, &count, 4);
  image[0x1FE] = 0x55;
  image[0x1FF] = 0xAA;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out || std::fwrite(image.data(), 1, image.size(), out) != image.size() || std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
