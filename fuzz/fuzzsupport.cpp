#include "fuzzsupport.h"

#include "debug.h"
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
