// Placeholder entry point; the desktop start-up replaces it.
int main() { return 0; }
