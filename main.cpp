// The program entry; filled in as the start-up lands.
int main() { return 0; }
