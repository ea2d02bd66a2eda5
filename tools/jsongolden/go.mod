module hollin/tools/jsongolden

go 1.19
