// The failures of the system. Each holds a message with static lifetime;
// what() returns it. The connection layer's own exceptions live in
// connection.h, in namespace con.
#pragma once

#include <exception>

// One handler for this type catches every exception defined below.
class BaseException : public std::exception
{
public:
	// Keeps the pointer without copying the text, so c_str() of a local string would dangle once
	// unwinding destroys that string.
	explicit BaseException(const char *s) : m_s(s) {}
	const char *what() const noexcept override { return m_s; }

protected:
	const char *m_s;
};

// Each use makes a direct child of BaseException, so a handler for one kind does not catch
// another. The closing semicolon comes from the place of use.
#define STONEWICK_EXCEPTION(name, default_message)                                     \
	class name : public BaseException                                                  \
	{                                                                                  \
	public:                                                                            \
		explicit name(const char *s = default_message) : BaseException(s) {}           \
	}

STONEWICK_EXCEPTION(AlreadyExistsException, "");
STONEWICK_EXCEPTION(ContainerFullException, "");
STONEWICK_EXCEPTION(FileNotGoodException, "");
STONEWICK_EXCEPTION(InvalidFilenameException, "");
STONEWICK_EXCEPTION(InvalidPositionException,
		"Somebody tried to get/set something in a nonexistent position.");
STONEWICK_EXCEPTION(LoadError, "");
STONEWICK_EXCEPTION(ProcessingLimitException, "");
STONEWICK_EXCEPTION(ResolveError, "");
STONEWICK_EXCEPTION(SendFailedException, "");
STONEWICK_EXCEPTION(SerializationError, "");
// Settings::get() throws this when a name has neither a set value nor a default; getFlag() turns
// it into false.
STONEWICK_EXCEPTION(SettingNotFoundException, "");
STONEWICK_EXCEPTION(SocketException, "");
STONEWICK_EXCEPTION(VersionMismatchException, "");
