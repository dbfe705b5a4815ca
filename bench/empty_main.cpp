// The empty C++ program whose peak resident size is the memory floor.
int main() {
  return 0;
}
