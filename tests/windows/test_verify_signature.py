"""verify_signature.exe, which the setup runs on the WebView2 runtime's
bootstrapper before running it, under Wine. Exit code 0 only for a valid
signature whose chain ends in a root the system trusts and whose signer names
"Microsoft Corporation": Wine has neither Microsoft's roots nor a file signed
by Microsoft, so the tests make an authority of their own, sign the
bootstrapper stand-in with it (osslsigncode) and, where a case says so, make
the Wine prefix trust that authority. That a file really signed by Microsoft
passes can be shown only on real Windows."""
import hashlib
import os
import subprocess

from wine_harness import BUILD_DIR, WINE, WineTest, windows_path

CHECKER = os.path.join(BUILD_DIR, "verify_signature.exe")
UNSIGNED = os.path.join(BUILD_DIR, "tests", "webview2_bootstrapper_stand_in.exe")
CERT_CERT_PROP_ID = 32


def openssl(*arguments):
    subprocess.run(["openssl", *arguments], check=True, capture_output=True)


def trust_authority(session, authority):
    """The authority (a PEM file) added to the Wine prefix's trusted roots,
    as the system keeps them in the registry: the certificate as a
    serialized property."""
    der = authority + ".der"
    openssl("x509", "-in", authority, "-outform", "DER", "-out", der)
    with open(der, "rb") as f:
        certificate = f.read()
    blob = (CERT_CERT_PROP_ID.to_bytes(4, "little") + (1).to_bytes(4, "little")
            + len(certificate).to_bytes(4, "little") + certificate)
    thumbprint = hashlib.sha1(certificate).hexdigest().upper()
    key = r"HKLM\Software\Microsoft\SystemCertificates\Root\Certificates" + "\\" + thumbprint
    return subprocess.run([WINE, "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f"],
                          env=session.env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          stdin=subprocess.DEVNULL, timeout=120).returncode


class VerifySignature(WineTest):
    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.session.root, "signing")
        os.makedirs(self.folder)
        self.authority_key, self.authority = self.file("authority.key"), self.file("authority.pem")
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", self.authority_key,
                "-out", self.authority, "-subj", "/O=Orvanta Tests/CN=Orvanta Test Authority",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")

    def file(self, name):
        return os.path.join(self.folder, name)

    def check(self, *arguments):
        """verify_signature's exit code and what it printed."""
        output = self.file("check.out")
        with open(output, "wb") as out:
            status = subprocess.run([WINE, CHECKER, *arguments], env=self.session.env, stdout=out,
                                    stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, timeout=120).returncode
        with open(output, "rb") as f:
            return status, f.read().decode("utf-8", "replace")

    def signed(self, organisation, by_authority=True):
        """The unsigned stand-in signed with a code-signing certificate naming
        `organisation`: issued by the tests' authority, or self-signed."""
        name = organisation.replace(" ", "-") + ("" if by_authority else "-self-signed")
        key, certificate = self.file(name + ".key"), self.file(name + ".pem")
        subject = f"/O={organisation}/CN={organisation}"
        if by_authority:
            request = self.file(name + ".csr")
            openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", request, "-subj", subject)
            extensions = self.file(name + ".ext")
            with open(extensions, "w") as f:
                f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
            openssl("x509", "-req", "-in", request, "-CA", self.authority, "-CAkey", self.authority_key,
                    "-CAcreateserial", "-days", "2", "-extfile", extensions, "-out", certificate)
        else:
            openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout", key, "-out",
                    certificate, "-subj", subject, "-addext", "extendedKeyUsage=codeSigning")
        signed = self.file(name + "-MicrosoftEdgeWebview2Setup.exe")
        subprocess.run(["osslsigncode", "sign", "-certs", certificate, "-ac", self.authority, "-key", key,
                        "-in", UNSIGNED, "-out", signed], check=True, capture_output=True)
        return signed

    def trust_the_authority(self):
        self.assertEqual(trust_authority(self.session, self.authority), 0)

    def test_refuses_every_file_not_validly_signed_by_microsoft(self):
        not_a_program = self.file("MicrosoftEdgeWebview2Setup.exe")
        with open(not_a_program, "w") as f:
            f.write("not a program")
        missing = self.file(r"missing\MicrosoftEdgeWebview2Setup.exe")
        # (what, arguments, what it says)
        cases = [
            ("an unsigned program", [windows_path(UNSIGNED)], "not signed"),
            ("a file that is no program", [windows_path(not_a_program)], "signature not valid"),
            ("a missing file", [windows_path(missing)], "cannot be read"),
            ("no file named", [], "usage: verify_signature <file>"),
            ("self-signed as \"Microsoft Corporation\"", [windows_path(self.signed("Microsoft Corporation", False))],
             "an authority the system does not trust"),
            ("\"Microsoft Corporation\" from an authority not trusted",
             [windows_path(self.signed("Microsoft Corporation"))], "an authority the system does not trust"),
        ]
        for what, arguments, says in cases:
            with self.subTest(what):
                status, output = self.check(*arguments)
                self.assertNotEqual(status, 0, output)
                self.assertNotIn("Unhandled exception", output)
                self.assertIn(says, output)

    def test_accepts_only_microsoft_from_a_trusted_authority(self):
        self.trust_the_authority()
        # (what, organisation, accepted, what it says)
        cases = [
            ("Microsoft Corporation", "Microsoft Corporation", True, "signed by Microsoft Corporation"),
            ("another organisation", "Contoso Ltd", False, 'signed by "Contoso Ltd", not by Microsoft Corporation'),
            ("a name close to Microsoft's", "Microsoft Corporation Ltd", False, "not by Microsoft Corporation"),
        ]
        for what, organisation, accepted, says in cases:
            with self.subTest(what):
                status, output = self.check(windows_path(self.signed(organisation)))
                self.assertEqual(status == 0, accepted, output)
                self.assertIn(says, output)
