"""Tests of the amscan module as installed: run by check_python_module.sh with PYTHONPATH at the
staged tree and AMSCAN_TEST_DATA at a directory holding rules.amf (record 42 on classes under
com.evil.), detected.apk and clean.apk."""

import os
import tempfile
import threading
import unittest

import amscan

DATA = os.environ["AMSCAN_TEST_DATA"]
DATABASE = os.path.join(DATA, "rules.amf")
DETECTED = os.path.join(DATA, "detected.apk")
CLEAN = os.path.join(DATA, "clean.apk")


class ScannerTest(unittest.TestCase):
    def setUp(self):
        self.scanner = amscan.Scanner(DATABASE)

    def test_detection_has_the_record_fields(self):
        result = self.scanner.scan(DETECTED)
        self.assertTrue(result.detected)
        self.assertTrue(result.complete)
        self.assertEqual(result.record_id, 42)
        self.assertEqual(result.category, 3)
        self.assertEqual(result.name, "name-42")
        self.assertEqual(result.description, "desc-42")
        self.assertEqual(result.label, "kind-42")
        self.assertEqual(result.advice, "note-42")
        self.assertEqual(result.analysis_status, amscan.ANALYSIS_COMPLETE)
        self.assertEqual(result.analysis_reason, "")
        self.assertEqual(result.explanation, [])
        self.assertEqual(self.scanner.record_count, 1)

    def test_clean_package(self):
        result = self.scanner.scan(CLEAN)
        self.assertFalse(result.detected)
        self.assertTrue(result.complete)
        self.assertEqual(result.record_id, 0)

    def test_unreadable_package_is_incomplete(self):
        with tempfile.NamedTemporaryFile(suffix=".apk") as garbage:
            garbage.write(b"not a zip archive")
            garbage.flush()
            result = self.scanner.scan(garbage.name)
        self.assertFalse(result.detected)
        self.assertFalse(result.complete)
        self.assertTrue(result.analysis_status & amscan.ANALYSIS_PACKAGE_UNREADABLE)
        self.assertNotEqual(result.analysis_reason, "")
        self.assertEqual(result.analysis_notes[0].code, "package-not-opened")

    def test_bytes_and_descriptor_give_the_verdict_of_the_path(self):
        with open(DETECTED, "rb") as package:
            by_bytes = self.scanner.scan_bytes(package.read())
            # A descriptor is read from its offset on, which read() left at the end.
            self.assertFalse(self.scanner.scan_fd(package.fileno()).complete)
            package.seek(0)
            by_fd = self.scanner.scan_fd(package.fileno())
            self.assertEqual(package.tell(), 0)
        for result in (by_bytes, by_fd):
            self.assertTrue(result.detected)
            self.assertEqual(result.record_id, 42)

    def test_explanation_names_the_class(self):
        result = self.scanner.scan(DETECTED, explain=True)
        self.assertEqual(len(result.explanation), 1)
        match = result.explanation[0]
        self.assertEqual(match.record_id, 42)
        hit = match.features[0].hits[0]
        self.assertEqual((hit.listed, hit.found, hit.where),
                         ("com.evil.", "com.evil.Payload", "classes.dex"))

    def test_unsigned_package_has_no_signers(self):
        result = self.scanner.scan(DETECTED)
        self.assertEqual(result.signers, [])
        self.assertEqual(result.certificate_md5, "")

    def test_threads_scan_with_one_scanner(self):
        verdicts = []
        lock = threading.Lock()

        def work():
            for _ in range(20):
                found = (self.scanner.scan(DETECTED).record_id,
                         self.scanner.scan(CLEAN).detected)
                with lock:
                    verdicts.append(found)

        threads = [threading.Thread(target=work) for _ in range(4)]
        for thread in threads:
            thread.start()
        self.scanner.reload()  # waits for the scans in progress
        for thread in threads:
            thread.join()
        self.assertEqual(verdicts, [(42, False)] * 80)


class ErrorTest(unittest.TestCase):
    def assert_error(self, code, *args, **kwargs):
        with self.assertRaises(amscan.Error) as raised:
            amscan.Scanner(*args, **kwargs)
        self.assertEqual(raised.exception.code, code)
        self.assertIsInstance(raised.exception, RuntimeError)

    def test_failures_raise_with_their_code(self):
        self.assert_error("cannot-open", os.path.join(DATA, "missing.amf"))
        self.assert_error("wrong-passphrase", DATABASE, passphrase="another phrase")
        self.assert_error("wrong-passphrase", DATABASE, "another phrase")
        self.assert_error("invalid-argument", DATABASE, trusted_keys=["not a key"])
        self.assert_error("not-a-database", DETECTED)

    def test_limits_are_keywords(self):
        scanner = amscan.Scanner(DATABASE, max_dex_images=0)
        result = scanner.scan(DETECTED)
        self.assertFalse(result.detected)
        self.assertTrue(result.analysis_status & amscan.ANALYSIS_LIMIT_REACHED)
        with self.assertRaises(TypeError):
            amscan.Scanner(DATABASE, max_apples=1)

    def test_target_sdk_and_index_cache_are_keywords(self):
        with tempfile.TemporaryDirectory() as cache:
            for _ in range(2):
                scanner = amscan.Scanner(DATABASE, target_sdk=23, index_cache_directory=cache)
                self.assertEqual(scanner.scan(DETECTED).record_id, 42)
            self.assertEqual(len([f for f in os.listdir(cache) if f.endswith(".cache")]), 1)
        with self.assertRaises(amscan.Error):
            amscan.Scanner(DATABASE, target_sdk=100000)

    def test_database_header(self):
        header = amscan.read_database_header(DATABASE)
        self.assertEqual(header["data_version"], 1)
        self.assertEqual(header["format_version"], 3)
        with self.assertRaises(amscan.Error):
            amscan.read_database_header(os.path.join(DATA, "missing.amf"))


if __name__ == "__main__":
    unittest.main()
