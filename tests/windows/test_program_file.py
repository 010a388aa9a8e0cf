"""orvanta.exe and its setup as files: what the program links against and
the three resources each carries, read back with wrestool (icoutils) and
objdump, without running them."""
import os
import struct
import subprocess
import unittest
import xml.etree.ElementTree as ElementTree

BUILD_DIR = os.environ.get("ORVANTA_WINDOWS_BUILD_DIR", "")
PROGRAM = os.path.join(BUILD_DIR, "orvanta.exe")
VERSION = os.environ.get("ORVANTA_PROJECT_VERSION", "")
SETUP = os.path.join(BUILD_DIR, "packages", f"orvanta-{VERSION}-windows-x86_64-setup.exe")
ASM = "{urn:schemas-microsoft-com:asm.v1}"
COMMON_CONTROLS = {"type": "win32", "name": "Microsoft.Windows.Common-Controls", "version": "6.0.0.0",
                   "processorArchitecture": "*", "publicKeyToken": "6595b64144ccf1df", "language": "*"}


def resource(kind, name=None, program=PROGRAM):
    command = ["wrestool", "--extract", "--raw", f"--type={kind}", program]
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
        icon_group_images(self, PROGRAM, 32512)

    def test_version_block(self):
        assertVersionBlock(self, PROGRAM, "Orvanta")

    def test_manifest_has_exactly_the_common_controls_dependency(self):
        manifest = ElementTree.fromstring(resource(24))
        self.assertEqual([child.tag for child in manifest], [ASM + "dependency"], "nothing else: no DPI, no level")
        [dependent] = list(manifest.find(ASM + "dependency"))
        [identity] = list(dependent)
        self.assertEqual(identity.tag, ASM + "assemblyIdentity")
        self.assertEqual(identity.attrib, COMMON_CONTROLS)


class SetupFile(unittest.TestCase):
    """The setup program shows the same icon, says which version it
    installs, and asks for no elevation."""

    def setUp(self):
        if not os.path.isfile(SETUP):
            self.skipTest("this build made no setup program")

    def test_icon_group_holds_the_programs_six_images_in_order(self):
        # NSIS keeps the setup's icon group under its own id, 103.
        self.assertEqual(icon_group_images(self, SETUP, 103), icon_group_images(self, PROGRAM, 32512))

    def test_version_block(self):
        assertVersionBlock(self, SETUP, "Orvanta Setup")

    def test_manifest_runs_as_the_user_with_visual_styles(self):
        manifest = ElementTree.fromstring(resource(24, program=SETUP))
        [identity] = manifest.findall(f"{ASM}dependency/{ASM}dependentAssembly/{ASM}assemblyIdentity")
        self.assertEqual(identity.attrib, COMMON_CONTROLS)
        v3 = "{urn:schemas-microsoft-com:asm.v3}"
        [level] = manifest.findall(f"{v3}trustInfo/{v3}security/{v3}requestedPrivileges/{v3}requestedExecutionLevel")
        self.assertEqual(level.attrib["level"], "asInvoker")


def icon_group_images(test, program, group_id):
    """Checks the icon group holds six 8-bit RGBA PNGs of 32, 16, 24, 48,
    64 and 256 pixels, in that order; returns the images."""
    group = resource(14, group_id, program)
    reserved, kind, count = struct.unpack_from("<HHH", group)
    test.assertEqual((reserved, kind, count), (0, 1, 6))
    sizes = []
    images = []
    for index in range(count):
        width, height, _, _, _, bits, _, icon_id = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * index)
        image = resource(3, icon_id, program)
        test.assertEqual(image[:8], b"\x89PNG\r\n\x1a\n", f"image {icon_id} is stored as PNG")
        png_width, png_height, depth, colour = struct.unpack_from(">IIBB", image, 16)
        test.assertEqual((depth, colour, bits), (8, 6, 32), "8-bit RGBA, 32 bits a pixel")
        test.assertEqual((width or 256, height or 256), (png_width, png_height))
        sizes.append(png_width)
        images.append(image)
    test.assertEqual(sizes, [32, 16, 24, 48, 64, 256])
    return images


def assertVersionBlock(test, program, description):
    """The version block names the project's version and this file's description."""
    [(key, fixed, _, children)] = version_blocks(resource(16, program=program))
    test.assertEqual(key, "VS_VERSION_INFO")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIIIII", fixed)
    file_type = struct.unpack_from("<I", fixed, 36)[0]  # dwFileType
    test.assertEqual(signature, 0xFEEF04BD)
    major, minor, patch = (int(part) for part in VERSION.split("."))
    expected = ((major << 16) | minor, patch << 16)
    test.assertEqual(((file_ms, file_ls), (product_ms, product_ls)), (expected, expected))
    test.assertEqual(file_type, 1, "VFT_APP")
    by_key = {block[0]: block for block in children}
    [(language, _, _, strings)] = by_key["StringFileInfo"][3]
    test.assertEqual(language, "000004b0", "language neutral, UTF-16")
    values = {name: value.decode("utf-16-le").rstrip("\0") for name, value, _, _ in strings}
    test.assertEqual(values, {"CompanyName": "orvanta", "FileDescription": description, "ProductName": "Orvanta",
                              "FileVersion": VERSION, "ProductVersion": VERSION})


if __name__ == "__main__":
    unittest.main()
