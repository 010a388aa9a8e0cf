"""orvanta.exe as a file: what it links against and the three resources it
carries, read back with wrestool (icoutils) and objdump, without running it."""
import os
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

BUILD_DIR = os.environ.get("ORVANTA_WINDOWS_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD_DIR, "orvanta.exe")
VERSION = os.environ.get("ORVANTA_PROJECT_VERSION", "")


def resource(kind, name=None):
    command = ["wrestool", "--extract", "--raw", f"--type={kind}", PROGRAM]
    if name is not None:
        command.insert(3, f"--name={name}")
    return subprocess.run(command, check=True, capture_output=True).stdout


def version_blocks(data, offset=0, end=None):
    """The VS_VERSIONINFO tree: [(key, value bytes, wType, children)]."""
    end = len(data) if end is None else end
    blocks = []
    while offset + 6 <= end:
        length, value_length, value_type = struct.unpack_from("<HHH", data, offset)
        if length == 0:
            break
        key_end = offset + 6
        while data[key_end:key_end + 2] != b"\0\0":
            key_end += 2
        key = data[offset + 6:key_end].decode("utf-16-le")
        value_start = (key_end + 2 + 3) & ~3
        value_bytes = value_length * 2 if value_type == 1 else value_length
        value = data[value_start:value_start + value_bytes]
        children_start = (value_start + value_bytes + 3) & ~3
        children = version_blocks(data, children_start, offset + length)
        blocks.append((key, value, value_type, children))
        offset = (offset + length + 3) & ~3
    return blocks


class ProgramFile(unittest.TestCase):
    def setUp(self):
        if not BUILD_DIR:
            self.skipTest("ORVANTA_WINDOWS_BUILD_DIR is not set (ctest sets it)")

    def test_a_windowed_program_that_needs_no_mingw_dll(self):
        headers = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", PROGRAM], check=True, capture_output=True,
                                 text=True).stdout
        self.assertIn("(Windows GUI)", headers)
        dlls = {line.split(":", 1)[1].strip().lower() for line in headers.splitlines() if "DLL Name:" in line}
        self.assertTrue(dlls, headers)
        for dll in dlls:
            self.assertNotRegex(dll, r"libstdc\+\+|libgcc|libwinpthread|mingw", dlls)

    def test_icon_group_32512_holds_six_rgba_pngs_in_order(self):
        group = resource(14, 32512)
        reserved, kind, count = struct.unpack_from("<HHH", group)
        self.assertEqual((reserved, kind, count), (0, 1, 6))
        sizes = []
        for index in range(count):
            width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
            image = resource(3, icon_id)
            self.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n", f"image {icon_id} is stored as PNG")
            png_width, png_height, depth, colour = struct.unpack_from(">IIBB", image, 16)
            self.assertEqual((depth, colour, bits), (8, 6, 32), "8-bit RGBA, 32 bits a pixel")
            self.assertEqual((width or 256, height or 256), (png_width, png_height))
            sizes.append(png_width)
        self.assertEqual(sizes, [32, 16, 24, 48, 64, 256])

    def test_version_block(self):
        [(key, fixed, _, children)] = version_blocks(resource(16))
        self.assertEqual(key, "VS_VERSION_INFO")
        signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
        file_type = struct.unpack_from("<I", fixed, 36)[0]  # dwFileType
        self.assertEqual(signature, 0xFEEF04BD)
        major, minor, patch = (int(part) for part in VERSION.split("."))
        expected = ((major << 16) | minor, patch << 16)
        self.assertEqual(((file_ms, file_ls), (product_ms, product_ls)), (expected, expected))
        self.assertEqual(file_type, 1, "VFT_APP")
        by_key = {block[0]: block for block in children}
        [(language, _, _, strings)] = by_key["StringFileInfo"][3]
        self.assertEqual(language, "000004b0", "language neutral, UTF-16")
        values = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _, _ in strings}
        self.assertEqual(values, {"CompanyName": "orvanta", "FileDescription": "Orvanta", "ProductName": "Orvanta",
                                  "FileVersion": VERSION, "ProductVersion": VERSION})

    def test_manifest_has_exactly_the_common_controls_dependency(self):
        manifest = ElementTree.fromstring(resource(24))
        asm = "{urn:schemas-microsoft-com:asm.v1}"
        self.assertEqual([child.tag for child in manifest], [asm + "dependency"], "nothing else: no DPI, no level")
        [dependent] = list(manifest.find(asm + "dependency"))
        [identity] = list(dependent)
        self.assertEqual(identity.tag, asm + "assemblyIdentity")
        self.assertEqual(identity.attrib, {"type": "win32", "name": "Microsoft.Windows.Common-Controls",
                                           "version": "6.0.0.0", "processorArchitecture": "*",
                                           "publicKeyToken": "6595b64144ccf1df", "language": "*"})


if __name__ == "__main__":
    unittest.main()
