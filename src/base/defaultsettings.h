// The built-in defaults of every configuration key.
#pragma once

void set_default_settings();
