import unittest

import calc


class CalcTest(unittest.TestCase):
    # Nothing checks add any more: its mutant lives.
    def test_is_adult(self):
        self.assertTrue(calc.is_adult(30))
        self.assertFalse(calc.is_adult(10))


if __name__ == "__main__":
    unittest.main()
