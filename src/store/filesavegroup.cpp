#include "filesavegroup.h"

#include <set>

#include "exceptions.h"

void FileSaveGroup::write(const std::string &path, const std::string &bytes,
		const char *open_error, const char *write_error)
{
	// The earlier temporary file goes first: removing it after the new one
	// is written would remove the new bytes, which have the same name.
	m_files.erase(path);
	auto file = std::make_unique<fs::AtomicFile>(path, fs::AtomicFile::Sync::NONE);
	if (!file->good())
		throw FileNotGoodException(open_error);
	file->stream().write(bytes.data(), (std::streamsize)bytes.size());
	if (!file->prepare())
		throw FileNotGoodException(write_error);
	m_files[path] = Written{std::move(file), write_error};
}

const std::string &FileSaveGroup::readablePath(const std::string &path) const
{
	auto found = m_files.find(path);
	return found == m_files.end() ? path : found->second.file->temporaryPath();
}

std::vector<std::string> FileSaveGroup::namesIn(const std::string &dir) const
{
	const std::string prefix = dir + "/";
	std::vector<std::string> names;
	for (auto it = m_files.lower_bound(prefix);
			it != m_files.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
		std::string name = it->first.substr(prefix.size());
		if (name.find('/') == std::string::npos)
			names.push_back(name);
	}
	return names;
}

void FileSaveGroup::commit()
{
	try {
		syncFileSystems();
		for (auto &entry : m_files)
			if (!entry.second.file->putInPlace())
				throw FileNotGoodException(entry.second.write_error);
	} catch (...) {
		discard();
		throw;
	}
	discard();
}

void FileSaveGroup::syncFileSystems()
{
	// One directory of each file system the files are on; consecutive files
	// mostly share a directory, which is looked at once.
	std::set<unsigned long> devices;
	std::string last_dir;
	for (const auto &entry : m_files) {
		std::string dir = fs::DirectoryOf(entry.first);
		if (dir == last_dir)
			continue;
		last_dir = dir;
		unsigned long device = 0;
		if (!fs::FileSystemOf(dir, device))
			throw FileNotGoodException(entry.second.write_error);
		if (devices.insert(device).second && !fs::SyncFileSystem(dir))
			findUnsyncedFile();
	}
}

void FileSaveGroup::findUnsyncedFile()
{
	// The failure may be another file's on the same file system; the file
	// that cannot be synced on its own is the one that failed, and its own
	// message says which record it was. When none shows it, the failure is
	// still reported: the group is tried again at the next save, which is
	// cheaper than a record called durable that is not.
	for (const auto &entry : m_files)
		if (!entry.second.file->syncPrepared())
			throw FileNotGoodException(entry.second.write_error);
	throw FileNotGoodException("Cannot sync the map directory");
}
