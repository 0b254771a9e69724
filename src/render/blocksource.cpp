#include "blocksource.h"

#include <algorithm>

#include "exceptions.h"

std::vector<v2s16> DatabaseSource::listSectors()
{
	std::vector<v2s16> sectors = m_database.listSectors();
	std::sort(sectors.begin(), sectors.end(), std::less<v2s16>());
	return sectors;
}

std::vector<s16> DatabaseSource::listBlocks(v2s16 sector)
{
	m_sector = sector;
	m_blocks.clear();
	m_database.loadSectorBlocks(sector, [this](StoredBlock &block) {
		m_blocks[block.y] = std::move(block.bytes);
	});
	std::vector<s16> ys;
	for (const auto &block : m_blocks)
		ys.push_back(block.first);
	return ys;
}

std::unique_ptr<MapBlock> DatabaseSource::readBlock(v3s16 p)
{
	if (v2s16(p.X, p.Z) != m_sector)
		listBlocks(v2s16(p.X, p.Z));
	auto found = m_blocks.find(p.Y);
	if (found == m_blocks.end())
		throw SerializationError("the block is no longer stored");
	return decodeBlockRecord(p, found->second);
}
