#include "failingdisk.h"

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// The image's size, and the tmpfs's: the image never fits once its file
// system is written to, and fill() has a small tmpfs to fill.
constexpr off_t IMAGE_SIZE = 32 << 20;
constexpr size_t BACKING_SIZE = 16 << 20;

std::string failure(const std::string &what)
{
	return what + ": " + strerror(errno);
}

} // namespace

FailingDisk::FailingDisk(const std::string &dir, const std::string &backing_dir) : m_dir(dir)
{
	m_backing = std::make_unique<SmallTmpfs>(backing_dir, BACKING_SIZE);
	if (!m_backing->usable()) {
		m_why = m_backing->why();
		return;
	}
	const std::string image = backing_dir + "/image";
	int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
	if (fd < 0 || ftruncate(fd, IMAGE_SIZE) != 0) {
		m_why = failure("cannot make the disk image");
		if (fd >= 0)
			close(fd);
		return;
	}
	close(fd);
	m_why = makeFileSystem(image);
	if (m_why.empty())
		m_why = mountImage(image);
	m_mounted = m_why.empty();
}

FailingDisk::~FailingDisk()
{
	if (m_mounted)
		umount2(m_dir.c_str(), MNT_DETACH);
}

std::string FailingDisk::makeFileSystem(const std::string &image)
{
	const char *mkfs = nullptr;
	for (const char *path : {"/usr/sbin/mkfs.ext4", "/sbin/mkfs.ext4"})
		if (access(path, X_OK) == 0)
			mkfs = path;
	if (mkfs == nullptr)
		return "no mkfs.ext4";
	pid_t pid = fork();
	if (pid < 0)
		return failure("cannot start mkfs.ext4");
	if (pid == 0) {
		execl(mkfs, mkfs, "-q", "-F", "-O", "^has_journal", image.c_str(), (char *)nullptr);
		_exit(127);
	}
	int status = 0;
	if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
		return "mkfs.ext4 failed";
	return "";
}

std::string FailingDisk::mountImage(const std::string &image)
{
	int control = open("/dev/loop-control", O_RDWR | O_CLOEXEC);
	if (control < 0)
		return failure("no loop devices");
	int image_fd = open(image.c_str(), O_RDWR | O_CLOEXEC);
	std::string why = image_fd < 0 ? failure("cannot open the disk image")
				       : "every free loop device was taken by another program";
	// Another program may take the free device first: then the next is tried.
	for (int attempt = 0; image_fd >= 0 && attempt < 10; attempt++) {
		const int number = ioctl(control, LOOP_CTL_GET_FREE);
		if (number < 0) {
			why = failure("no free loop device");
			break;
		}
		const std::string device = "/dev/loop" + std::to_string(number);
		int loop = open(device.c_str(), O_RDWR | O_CLOEXEC);
		if (loop < 0) {
			why = failure("cannot open " + device);
			break;
		}
		if (ioctl(loop, LOOP_SET_FD, image_fd) != 0) {
			close(loop);
			if (errno == EBUSY)
				continue;
			why = failure("cannot attach the disk image");
			break;
		}
		why.clear();
		struct loop_info64 info;
		memset(&info, 0, sizeof(info));
		info.lo_flags = LO_FLAGS_AUTOCLEAR;
		mkdir(m_dir.c_str(), 0775);
		if (ioctl(loop, LOOP_SET_STATUS64, &info) != 0)
			why = failure("cannot set up " + device);
		else if (mount(device.c_str(), m_dir.c_str(), "ext4", 0, "errors=continue") != 0)
			why = failure("cannot mount " + device);
		if (!why.empty())
			ioctl(loop, LOOP_CLR_FD, 0);
		close(loop);
		break;
	}
	if (image_fd >= 0)
		close(image_fd);
	close(control);
	return why;
}
