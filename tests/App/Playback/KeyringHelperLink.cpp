// The keyring helpers of the storage tests, for the playback model's keyring test.
#include "Storage/KeyringHelper.cpp"
