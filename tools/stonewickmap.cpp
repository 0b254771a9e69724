// stonewickmap: draws the world of a map directory as a PNG picture seen
// from above, wherever the world is kept (files, SQLite, PostgreSQL). It
// only reads, so it may run while a server uses the world.
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>

#include "blocksource.h"
#include "mapdatabase.h"
#include "mapdirectory.h"
#include "mapoptions.h"
#include "maprender.h"
#include "pngfile.h"

namespace
{

constexpr int EXIT_FAILED = 1;
constexpr u32 BAR_WIDTH = 40;

// Reports unreadable blocks on standard error, and draws a progress bar
// there while standard error is a terminal.
class ConsoleObserver : public RenderObserver
{
public:
	ConsoleObserver() : m_bar(isatty(STDERR_FILENO) == 1) {}

	void progress(u32 sectors_done, u32 sectors_total) override
	{
		m_done = sectors_done;
		m_total = sectors_total;
		u32 filled = sectors_total == 0 ? BAR_WIDTH : BAR_WIDTH * sectors_done / sectors_total;
		if (m_bar && (filled != m_filled || sectors_done == sectors_total)) {
			m_filled = filled;
			drawBar();
		}
	}

	void unreadableBlock(v3s16 p, const std::string &reason) override
	{
		clearBar();
		std::cerr << "stonewickmap: unreadable block (" << p.X << "," << p.Y << "," << p.Z
			  << "), drawn as missing: " << reason << std::endl;
		if (m_bar)
			drawBar();
	}

	// Takes the bar off the terminal.
	void finish() { clearBar(); }

private:
	void drawBar()
	{
		std::cerr << "\r[" << std::string(m_filled, '#') << std::string(BAR_WIDTH - m_filled, ' ')
			  << "] " << m_done << "/" << m_total << " sectors" << std::flush;
		m_drawn = true;
	}

	void clearBar()
	{
		if (m_drawn)
			std::cerr << "\r\x1b[K" << std::flush;
		m_drawn = false;
	}

	bool m_bar;
	bool m_drawn = false;
	u32 m_filled = BAR_WIDTH + 1;
	u32 m_done = 0;
	u32 m_total = 0;
};

int failWith(const std::string &message)
{
	std::cerr << "stonewickmap: " << message << std::endl;
	return EXIT_FAILED;
}

} // namespace

int main(int argc, char *argv[])
{
	MapOptions options;
	std::string error;
	if (!parseMapOptions(argc, argv, options, error)) {
		std::cerr << "stonewickmap: " << error << "\n" << mapUsage();
		return EXIT_FAILED;
	}
	if (options.help) {
		std::cout << mapUsage();
		return 0;
	}

	MapDirectory map(options.map_dir);
	if (!map.exists())
		return failWith("no map directory at " + options.map_dir);
	std::string backend;
	try {
		backend = worldBackendOfDirectory(options.map_dir);
	} catch (MapDatabaseException &e) {
		return failWith(e.what());
	}
	if (backend == "postgresql" && options.pgsql_connection.empty())
		return failWith(options.map_dir + " keeps its world in postgresql: give its "
				"connection with --pgsql-connection");
	std::unique_ptr<MapDatabase> database;
	std::unique_ptr<BlockSource> source;
	if (backend == "files") {
		source = std::make_unique<DirectorySource>(map);
	} else {
		MapStorageSettings storage;
		storage.backend = backend;
		storage.pgsql_connection = options.pgsql_connection;
		try {
			database = openMapReader(options.map_dir, storage, std::cerr);
		} catch (MapDatabaseException &e) {
			return failWith(e.what());
		}
		source = std::make_unique<DatabaseSource>(*database);
	}

	RenderRequest request;
	request.scale = options.scale;
	request.ymin = options.ymin;
	request.ymax = options.ymax;
	request.area = options.area;
	if (!options.have_area && !storedArea(*source, request.area))
		return failWith(options.map_dir + " holds no sectors: nothing to draw");

	u64 width = request.pictureWidth(), height = request.pictureHeight();
	if (width > MAX_PICTURE_EDGE || height > MAX_PICTURE_EDGE)
		return failWith("the picture would be " + std::to_string(width) + "x" +
				std::to_string(height) + " pixels, more than " +
				std::to_string(MAX_PICTURE_EDGE) + "x" +
				std::to_string(MAX_PICTURE_EDGE) +
				"; ask for a smaller --area or --scale");

	PngFile png(options.output, (u32)width, (u32)height);
	if (!png.good())
		return failWith("cannot write " + options.output + ": " + png.error());
	ConsoleObserver observer;
	RenderResult result = renderMap(*source, request, png, observer);
	observer.finish();
	if (!result.complete || !png.commit())
		return failWith("cannot write " + options.output + ": " + png.error());

	std::cout << "Rendered " << width << "x" << height << " pixels from " << result.blocks_read
		  << " blocks to " << options.output << std::endl;
	return 0;
}
