// The script line of every statement that can fail; failure reports show these as "main.py" lines.
// The lines of the mode rows are in their rows of core/modes.h.
#pragma once

namespace core::line {

// Module level, run by the module initialisation.
inline constexpr int setup_and_import_os = 1;
inline constexpr int import_sys = 2;
inline constexpr int import_print_exc = 3;
inline constexpr int probe_import = 6;
inline constexpr int probe_set_flag = 7;
inline constexpr int probe_report = 9;
inline constexpr int probe_clear_flag = 10;
inline constexpr int set_apptype = 12;
// define_run and bind_arguments are both 14, so defining run and binding its arguments both fail
// at its def line.
inline constexpr int define_run = 14;
// These follow the last line of run, exit_process at 105, so the module-level test and call come
// after the whole function body.
inline constexpr int main_test = 107;
inline constexpr int main_call = 108;
inline constexpr int set_test = 1;

// The function run.
inline constexpr int bind_arguments = 14;
inline constexpr int program_dir = 17;
inline constexpr int compat_test = 19;
inline constexpr int insert_hook = 20;
inline constexpr int insert_path = 21;
inline constexpr int default_params = 24;
inline constexpr int argv_length = 25;
inline constexpr int argv_slice = 26;
inline constexpr int scan_loop = 32;
inline constexpr int test_version = 33;
inline constexpr int test_mode = 36;
inline constexpr int take_mode = 37;
inline constexpr int delete_mode_value = 38;
inline constexpr int delete_mode_option = 39;
inline constexpr int test_infohash = 41;
inline constexpr int test_path_missing = 42;
inline constexpr int report_missing_path = 43;
inline constexpr int exit_missing_path = 44;
inline constexpr int take_path = 46;
inline constexpr int delete_path_value = 47;
inline constexpr int delete_path_option = 48;
inline constexpr int import_version = 53;
inline constexpr int print_version = 54;
inline constexpr int exit_version = 55;
inline constexpr int import_binascii = 58;
inline constexpr int import_torrentdef = 59;
inline constexpr int load_torrent = 61;
inline constexpr int print_infohash = 62;
inline constexpr int exit_infohash = 63;
// The error text is at 66 and its print at 69, so no statement on the lines between can fail.
inline constexpr int error_text = 66;
inline constexpr int print_error = 69;
inline constexpr int exit_error = 70;
inline constexpr int report_missing_mode = 73;
inline constexpr int exit_missing_mode = 74;
// After exit_missing_mode at 74 the numbers resume at 101, because the lines between are the mode
// rows.
inline constexpr int report_unknown_mode = 101;
inline constexpr int exit_unknown_mode = 102;
inline constexpr int print_traceback = 104;
inline constexpr int exit_process = 105;

}  // namespace core::line
