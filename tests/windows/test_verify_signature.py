"""verify_signature.exe, which the setup runs on the WebView2 runtime's
bootstrapper before running it: under Wine, every file that is not validly
signed by Microsoft is refused with a non-zero exit code and a line saying
why; a certificate of our own that names "Microsoft Corporation" is not
enough (Wine's WinVerifyTrust itself accepts one: the checker's own look at
the chain refuses it). Wine has no file signed by Microsoft (nor Microsoft's
roots), so a file the checker accepts can be shown only on real Windows."""
import os
import subprocess

from wine_harness import BUILD_DIR, WINE, WineTest, windows_path

CHECKER = os.path.join(BUILD_DIR, "verify_signature.exe")
UNSIGNED = os.path.join(BUILD_DIR, "tests", "webview2_bootstrapper_stand_in.exe")


class VerifySignature(WineTest):
    def check(self, *arguments):
        """verify_signature's exit code and what it printed."""
        output = os.path.join(self.session.root, "check.out")
        with open(output, "wb") as out:
            status = subprocess.run([WINE, CHECKER, *arguments], env=self.session.env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120).returncode
        with open(output, "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def signed_by_an_untrusted_microsoft(self):
        """The unsigned stand-in signed with a certificate of our own making
        that claims to be Microsoft's: the right name, no trusted chain."""
        folder = os.path.join(self.session.root, "signing")
        os.makedirs(folder)
        key, certificate = os.path.join(folder, "key.pem"), os.path.join(folder, "certificate.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key,
                        "-out", certificate, "-subj", "/C=US/O=Microsoft Corporation/CN=Microsoft Corporation",
                        "-addext", "extendedKeyUsage=codeSigning"], check=True, capture_output=True)
        signed = os.path.join(folder, "MicrosoftEdgeWebview2Setup.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-key", key, "-in", UNSIGNED, "-out", signed],
                       check=True, capture_output=True)
        return signed

    def test_refuses_every_file_not_validly_signed_by_microsoft(self):
        not_a_program = os.path.join(self.session.root, "MicrosoftEdgeWebview2Setup.exe")
        with open(not_a_program, "w") as f:
            f.write("not a program")
        missing = os.path.join(self.session.root, "missing", "MicrosoftEdgeWebview2Setup.exe")
        # (what, arguments, what it says)
        cases = [
            ("an unsigned program", [windows_path(UNSIGNED)], "not signed"),
            ("a file that is no program", [windows_path(not_a_program)], ""),
            ("a missing file", [windows_path(missing)], "cannot be read"),
            ("no file named", [], "usage: verify_signature <file>"),
            ("signed as \"Microsoft Corporation\" without a trusted chain",
             [windows_path(self.signed_by_an_untrusted_microsoft())], "an authority the system does not trust"),
        ]
        for what, arguments, says in cases:
            with self.subTest(what):
                status, output = self.check(*arguments)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Unhandled exception", output)
                self.assertIn(says, output)
