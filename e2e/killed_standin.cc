// Stands in for TICKLOG.EXE in the tests of the batch files: it does its
// work (a line added to RAN.TXT in the current folder) and ends with status
// 1, as a program that "taskkill /f" ends after its work does.

#include <cstdio>

int main() {
  std::FILE* ran = std::fopen("RAN.TXT", "ab");
  if (ran == nullptr) return 99;
  std::fputs("ran\r\n", ran);
  return std::fclose(ran) == 0 ? 1 : 99;
}
