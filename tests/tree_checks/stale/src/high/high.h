#pragma once
// A layer declared after low/.
