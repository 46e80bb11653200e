import sys

from amscan_cluster.driver import main

sys.exit(main())
