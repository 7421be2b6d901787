// Defines c(), which returns 0 and depends on nothing.
int c() { return 0; }
