// SPDX-License-Identifier: MIT
// The WebAssembly program's main: nothing; tsraster.mjs calls entry.cpp's
// functions.
int main() { return 0; }
