#!/usr/bin/env python3
"""Tests of rescomp: the generated tables and the exact error messages."""

import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import rescomp  # noqa: E402


class RescompTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.dir.name, name)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        return path

    def run_compiler(self, *paths):
        out = os.path.join(self.dir.name, "out.cpp")
        r = subprocess.run([sys.executable, os.path.join(HERE, "rescomp.py"), "-o", out, *paths],
                           capture_output=True, text=True)
        code = None
        if os.path.exists(out):
            with open(out, encoding="utf-8") as f:
                code = f.read()
        return r.returncode, r.stderr.strip(), code

    def test_blocks_and_messages(self):
        s = self.write("a.strings", 'language 0x0409\n1 "ab"\n17 "x" # comment\n  "y"\n')
        m = self.write("a.messages", 'language 1036\n0xC004235E "t%0"\n')
        rc, err, code = self.run_compiler(s, m)
        self.assertEqual(rc, 0, err)
        # Block 1 holds ids 0-15: id 1 is "ab"; block 2 holds id 17 = "xy".
        self.assertIn('{0x0409, 1, kBlock0, 18}', code)
        self.assertIn('{0x0409, 2, kBlock1, 18}', code)
        self.assertIn('{0x040c, 0xc004235eu, kMessage0, 5}', code)
        self.assertIn('L"t%0\\xd\\xa"', code)

    def test_literal_escapes_are_closed_before_hex_digits(self):
        self.assertEqual(rescomp.cpp_literal("\x03abc"), 'L"\\x3" L"abc"')
        self.assertEqual(rescomp.cpp_literal("\u00e9z\\\""), 'L"\\xe9z\\\\\\""')

    def test_errors(self):
        cases = [
            ('1 "x"\n', "1:1: error: an entry before the first 'language' line"),
            ('language 0x409\n1 "x"\n1 "y"\n', "3:1: error: id 1 appears twice in language 0x0409 (first at "),
            ('language 0x409\n65536 "x"\n', "2:1: error: id 65536 is out of range (0 to 0xffff)"),
            ('language 0x409\n5\n', "2:1: error: id 5 has no text"),
            ('language 0x409\n5 "abc\n', "2:3: error: string literal not closed on its line"),
            ('language 0x409\n5 "a\\q"\n', "2:5: error: unknown escape '\\q'"),
            ('language 0x409\n5 "\\x0"\n', "2:4: error: '\\x' needs 2 hexadecimal digits"),
            ('language 0x409\n5 "\\u0000"\n', "2:4: error: a NUL character cannot be part of a text"),
            ('language\n', "1:1: error: 'language' needs a LANGID"),
            ('language 0x409\nfoo "x"\n', "2:1: error: expected an id or 'language', found 'foo'"),
            ('language 0x409\n0xZZ "x"\n', "2:1: error: '0xZZ' is not a number"),
        ]
        for text, expected in cases:
            path = self.write("e.strings", text)
            rc, err, code = self.run_compiler(path)
            self.assertEqual(rc, 1, text)
            self.assertTrue(err.startswith(path + ":" + expected), f"{text!r}: {err}")
            self.assertIsNone(code)

    def test_message_ids_are_32_bit_and_bad_files_are_named(self):
        m = self.write("m.messages", 'language 0x409\n0x100000000 "x"\n')
        rc, err, _ = self.run_compiler(m)
        self.assertIn("2:1: error: id 0x100000000 is out of range (0 to 0xffffffff)", err)
        other = self.write("x.txt", "")
        rc, err, _ = self.run_compiler(other)
        self.assertEqual(err, f"{other}: error: unknown kind of file (expected .strings or .messages)")
        with open(os.path.join(self.dir.name, "bad.strings"), "wb") as f:
            f.write(b'language 0x409\n1 "\xff"\n')
        rc, err, _ = self.run_compiler(os.path.join(self.dir.name, "bad.strings"))
        self.assertTrue(err.endswith("bad.strings:2:1: error: the file is not valid UTF-8"), err)


if __name__ == "__main__":
    unittest.main()
