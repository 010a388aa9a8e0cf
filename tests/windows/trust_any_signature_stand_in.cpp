// TEST-ONLY: takes the place of verify_signature.exe in test-only setups,
// accepting any file. Wine has no file signed by Microsoft, so a setup that
// runs a bootstrapper stand-in after a passed check can only be shown this
// way; the product's setup always ships the real checker.
int wmain() { return 0; }
