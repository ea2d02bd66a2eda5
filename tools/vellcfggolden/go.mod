module hollin/tools/vellcfggolden

go 1.19
