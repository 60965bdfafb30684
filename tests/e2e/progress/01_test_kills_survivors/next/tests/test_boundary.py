import unittest

import calc


class BoundaryTest(unittest.TestCase):
    def test_eighteen_is_adult(self):
        self.assertTrue(calc.is_adult(18))


if __name__ == "__main__":
    unittest.main()
