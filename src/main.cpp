#include <cstdio>

int main() {
  std::printf("Sorvanel v" SORVANEL_VERSION " running on " SORVANEL_TARGET_TRIPLE
              " - Compiled on " SORVANEL_TARGET_TRIPLE ".\n");
  return 0;
}
