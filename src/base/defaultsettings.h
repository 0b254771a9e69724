// The built-in defaults of every configuration key.
#pragma once

class Settings;

// Fills the defaults of g_settings.
void set_default_settings();
// Fills the defaults of settings.
void set_default_settings(Settings &settings);
