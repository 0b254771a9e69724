// The built-in self-checks that "--enable-unittests" runs before the server
// starts. A failed check stops the program like a failed assertion.
#pragma once

void run_tests();
