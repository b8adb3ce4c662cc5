// Defines one global int, which starts at zero because it has static storage.
int kv_dummy_unused;
