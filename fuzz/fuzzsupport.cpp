#include "fuzzsupport.h"

#include <sstream>

#include "debug.h"
#include "inventory.h"
#include "servertestinprocess.h"

void prepareFuzzing()
{
	static bool prepared = false;
	if (prepared)
		return;
	prepared = true;
	// The debug file is never opened; standard error stays for the reports
	// of the sanitizers and of libFuzzer.
	g_debugstreams[0] = nullptr;
	for (std::ostream **stream : {&dout_con_ptr, &derr_con_ptr, &dout_server_ptr,
			     &derr_server_ptr, &dout_client_ptr, &derr_client_ptr})
		*stream = &dummyout;
	prepareServerGlobals();
}

bool readsBack(const Inventory &inventory)
{
	std::ostringstream written(std::ios::binary);
	inventory.serialize(written);
	Inventory again;
	std::istringstream is(written.str(), std::ios::binary);
	again.deSerialize(is);
	std::ostringstream rewritten(std::ios::binary);
	again.serialize(rewritten);
	return rewritten.str() == written.str();
}
