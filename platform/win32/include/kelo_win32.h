// The user-mode Win32 stand-in, all areas.
#pragma once

#include "kelo_win32_types.h"
#include "kelo_win32_base.h"
#include "kelo_win32_file.h"
#include "kelo_win32_io.h"
#include "kelo_win32_resource.h"
#include "kelo_win32_setupapi.h"
#include "kelo_win32_shell.h"
#include "kelo_win32_string.h"
#include "kelo_win32_sync.h"
#include "kelo_win32_thread.h"
