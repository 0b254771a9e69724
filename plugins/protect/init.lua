-- Keeps the ground around the spawn for the names listed in this plugin's
-- storage: nobody else may dig or place within the radius (a horizontal
-- distance from the column x = 0, z = 0, at every height).
--
-- Storage (kept in the world):
--   radius        the radius in nodes (16 when not set)
--   name:<name>   "yes" for every listed name
-- A listed name may change the list and the radius with /protect, and so
-- may the console (where the command has no player name).

local DEFAULT_RADIUS = 16
local storage = stonewick.storage

local function radius()
	return tonumber(storage.radius) or DEFAULT_RADIUS
end

local function listed(name)
	return name ~= nil and storage["name:" .. name] ~= nil
end

local function protects(x, z)
	local r = radius()
	return x * x + z * z <= r * r
end

local function guard(name, x, y, z)
	if protects(x, z) and not listed(name) then
		stonewick.chat_send(name, "The spawn is protected within " .. radius() .. " nodes.")
		return false
	end
end

stonewick.on_dig(guard)
stonewick.on_place(guard)

local function listing()
	local names = {}
	for key in pairs(storage) do
		local name = key:match("^name:(.*)$")
		if name then
			names[#names + 1] = name
		end
	end
	table.sort(names)
	local shown = #names > 0 and table.concat(names, ", ") or "nobody"
	return "Protected within " .. radius() .. " nodes of the spawn; may build there: " .. shown .. "."
end

local USAGE = "Usage: /protect [add <name> | remove <name> | radius <nodes>]"

stonewick.register_command("protect", "add <name>, remove <name>, radius <nodes>, or the list",
	function(name, rest)
		local word, argument = rest:match("^(%S*)%s*(.-)%s*$")
		if word == "" then
			return listing()
		end
		if name ~= nil and not listed(name) then
			return "Only a listed name or the console may change the protection."
		end
		if word == "add" and argument ~= "" then
			storage["name:" .. argument] = "yes"
			return "Added " .. argument .. "."
		elseif word == "remove" and argument ~= "" then
			if storage["name:" .. argument] == nil then
				return argument .. " is not listed."
			end
			storage["name:" .. argument] = nil
			return "Removed " .. argument .. "."
		elseif word == "radius" and tonumber(argument) and tonumber(argument) >= 0 then
			storage.radius = tostring(math.floor(tonumber(argument)))
			return "The radius is " .. storage.radius .. " nodes."
		end
		return USAGE
	end)
